// The LZMA2 chunk reader: control bytes, sizes and properties, dictionary
// restarts, uncompressed chunks, and the feeding of LZMA chunks to the
// symbol decoder with its read margin.
#pragma once

#include <stdint.h>

#include "xz/lzma.h"
#include "xz/range_decoder.h"
#include "xz/result.h"

namespace xz {

// Three times the symbol decoder's read margin.
constexpr uint32_t kInputTailSize = 3 * kSymbolReadMargin;

struct lzma2_state {
  range_decoder rc;
  lzma_dictionary dict;
  // Dictionary ceiling and mode of the multi-call modes; recorded by
  // xz_decoder_create, unused by single-call decoding.
  uint32_t dict_size_max;
  uint32_t dict_mode;

  // Position in the chunk grammar, and the state entered after the
  // packed-size bytes (properties, range decoder initialisation or
  // uncompressed data).
  uint32_t chunk_state;
  uint32_t chunk_next_state;
  // Of the current chunk: uncompressed bytes still to produce, and packed
  // bytes not yet consumed (data bytes not yet copied, for an uncompressed
  // chunk).
  uint32_t unpacked_left;
  uint32_t packed_left;
  // The next chunk must restart the dictionary / carry a properties byte.
  uint8_t dict_reset_needed;
  uint8_t props_needed;

  lzma_model lzma;

  // The end of a chunk's packed data while it is too short to decode from
  // the caller's input, zero-filled behind the data once it is known to end
  // the chunk.
  uint32_t input_tail_count;
  uint8_t input_tail[kInputTailSize];
};

// Prepares for a new block: its first chunk must restart the dictionary.
void lzma2_reset(lzma2_state& s, uint32_t dict_size);

// Decodes chunks from input + input_pos into output + output_pos.  Returns
// xz_result_stream_end once the end byte 0x00 has been read,
// xz_result_need_more when the input or the output room runs out, and
// xz_result_corrupt on bad data.
xz_result lzma2_decode_chunks(lzma2_state& s, xz_io_buffers& b);

}  // namespace xz
