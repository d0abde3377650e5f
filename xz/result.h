// Result codes shared by every stage of the XZ decoder, and the buffers that
// every stage reads from and writes to.
#pragma once

#include <stdint.h>

namespace xz {

enum xz_result : uint32_t {
  // Input ran out, or the output is full, before the stream ended.  Passes
  // between stages inside a call; the container turns it into 7 or 8.
  xz_result_need_more = 0,
  // The Stream Footer was verified (for the block-data stages: the LZMA2 end
  // marker was read; for xz_read_varint: the integer is complete).
  xz_result_stream_end = 1,
  xz_result_unsupported_check = 2,
  xz_result_no_memory = 3,
  xz_result_dict_over_limit = 4,
  xz_result_bad_magic = 5,
  xz_result_unsupported_options = 6,
  xz_result_corrupt = 7,
  // Input is left over but nothing more can be done (the output is full).
  xz_result_no_progress = 8,
};

// The caller's buffers.  A stage advances only the two positions.
struct xz_io_buffers {
  const uint8_t* input;
  uint32_t input_pos;
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_pos;
  uint32_t output_size;
};

}  // namespace xz
