// The LZMA range decoder's state and the operations that work on it outside
// the symbol loop (which expands its own copies of the bit decoders).
#pragma once

#include <stdint.h>

#include "xz/result.h"

namespace xz {

// Initialisation bytes at the start of every LZMA chunk.
constexpr uint32_t kRangeInitBytes = 5;

struct range_decoder {
  uint32_t range;
  uint32_t code;
  // Initialisation bytes still to read: 5 after a reset, 0 once initialised.
  uint32_t init_left;
  // The bytes the symbol decoder reads: the caller's input or the LZMA2
  // reader's input tail, the next position in it, and the last position at
  // which a new symbol may begin.  At least kSymbolReadMargin readable bytes
  // lie from source_limit on.
  const uint8_t* source;
  uint32_t source_pos;
  uint32_t source_limit;
};

inline void range_decoder_reset(range_decoder& rc) {
  rc.range = 0xffffffff;
  rc.code = 0;
  rc.init_left = kRangeInitBytes;
}

// Takes initialisation bytes from the input until five have been read; false
// when the input runs out first (the count is kept for the next call).  The
// first byte is shifted out of the 32-bit code and plays no part.
inline bool range_decoder_init(range_decoder& rc, xz_io_buffers& b) {
  while (rc.init_left > 0) {
    if (b.input_pos == b.input_size) return false;
    rc.code = (rc.code << 8) + b.input[b.input_pos++];
    --rc.init_left;
  }
  return true;
}

// The range decoder ended cleanly.
inline bool range_decoder_finished(const range_decoder& rc) { return rc.code == 0; }

}  // namespace xz
