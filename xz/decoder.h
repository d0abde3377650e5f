// Decoder set-up and tear-down in the arena, and the messages into which
// the wrapper turns the decoder's results.
#pragma once

#include <stdint.h>

#include "xz/stream.h"

namespace xz {

constexpr uint32_t kModeSingleCall = 0;

// The arena blocks of the three state records.  The target's records fit
// the sizes the image budgets for them; the host's are as large as its
// types, rounded up so that the next block stays 8-byte aligned.
#if defined(BOOTIMG_TARGET)
constexpr int32_t kDecoderBlockSize = 1208;
constexpr int32_t kBranchFilterBlockSize = 56;
constexpr int32_t kLzma2BlockSize = 28456;
static_assert(sizeof(xz_decoder) <= kDecoderBlockSize, "xz_decoder outgrew its block");
static_assert(sizeof(branch_filter_state) <= kBranchFilterBlockSize,
              "branch_filter_state outgrew its block");
static_assert(sizeof(lzma2_state) <= kLzma2BlockSize, "lzma2_state outgrew its block");
#else
constexpr int32_t host_block_size(uint32_t size) { return static_cast<int32_t>((size + 7) & ~7u); }
constexpr int32_t kDecoderBlockSize = host_block_size(sizeof(xz_decoder));
constexpr int32_t kBranchFilterBlockSize = host_block_size(sizeof(branch_filter_state));
constexpr int32_t kLzma2BlockSize = host_block_size(sizeof(lzma2_state));
#endif
static_assert(kDecoderBlockSize % 4 == 0 && kBranchFilterBlockSize % 4 == 0 &&
                  kLzma2BlockSize % 4 == 0,
              "blocks lie back to back in the arena");

// A ready decoder with its filter and LZMA2 states, or null when the arena
// cannot supply all three blocks (the ones taken are given back).
xz_decoder* xz_decoder_create(uint32_t mode, uint32_t dict_ceiling);

// Gives the three blocks back to the arena.
void xz_decoder_destroy(xz_decoder* d);

// The wrapper's message for a result other than stream end.
const char* xz_result_message(uint32_t result);

}  // namespace xz
