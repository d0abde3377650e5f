// The ARM branch-call filter (filter ID 0x07): turns the absolute targets
// that the encoder wrote into ARM BL instructions back into relative ones,
// in place, over each block's output.
#pragma once

#include <stdint.h>

#include "xz/lzma2.h"
#include "xz/result.h"

namespace xz {

constexpr uint32_t kArmFilterId = 0x07;

struct branch_filter_state {
  uint32_t filter_id;
  // The latest result of lzma2_decode_chunks.
  uint32_t inner_result;
  // Set for single-call decoding, which never holds output back.
  uint8_t single_call;
  // Block offset of the next byte to filter.
  uint32_t position;
  // Output not yet handed over (multi-call decoding only; empty here).
  uint32_t held_filtered;
  uint32_t held_count;
  uint8_t holding[16];
};

// Prepares for a new block: position 0, nothing held.
void branch_filter_reset(branch_filter_state& f);

// Decodes the block's LZMA2 data into the output and, once the block has
// ended, converts its BL instructions.  Returns what lzma2_decode_chunks
// returned; its output stays unconverted unless that is stream end.
xz_result branch_filter_run(branch_filter_state& f, lzma2_state& lzma2, xz_io_buffers& b);

// Converts the 4-byte groups of buf (block offsets from f.position on);
// returns the bytes covered, size rounded down to a multiple of 4.
uint32_t arm_branch_filter_decode(const branch_filter_state& f, uint8_t* buf, uint32_t size);

// Hands filtered bytes from the holding area to the output.
void branch_filter_flush(branch_filter_state& f, xz_io_buffers& b);

}  // namespace xz
