#include "xz/branch_filter.h"

#include "lib/lib.h"

namespace xz {

void branch_filter_reset(branch_filter_state& f) {
  f.filter_id = kArmFilterId;
  f.inner_result = xz_result_need_more;
  f.position = 0;
  f.held_filtered = 0;
  f.held_count = 0;
}

uint32_t arm_branch_filter_decode(const branch_filter_state& f, uint8_t* buf, uint32_t size) {
  uint32_t i = 0;
  for (; size - i >= 4; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    // A BL at block offset p with word offset w branches to p + 8 + 4w;
    // the encoder stored the absolute target.
    const uint32_t v = buf[i] | static_cast<uint32_t>(buf[i + 1]) << 8 |
                       static_cast<uint32_t>(buf[i + 2]) << 16;
    const uint32_t d = ((v << 2) - (f.position + i + 8)) >> 2;
    buf[i] = static_cast<uint8_t>(d);
    buf[i + 1] = static_cast<uint8_t>(d >> 8);
    buf[i + 2] = static_cast<uint8_t>(d >> 16);
  }
  return i;
}

xz_result branch_filter_run(branch_filter_state& f, lzma2_state& lzma2, xz_io_buffers& b) {
  const uint32_t start = b.output_pos;
  const xz_result r = lzma2_decode_chunks(lzma2, b);
  f.inner_result = r;
  if (r == xz_result_stream_end) {
    f.position += arm_branch_filter_decode(f, b.output + start, b.output_pos - start);
  }
  // An error, or (single-call decoding) a stop for want of input or room:
  // nothing is filtered and the container ends the call.
  return r;
}

void branch_filter_flush(branch_filter_state& f, xz_io_buffers& b) {
  const uint32_t room = b.output_size - b.output_pos;
  const uint32_t n = f.held_filtered < room ? f.held_filtered : room;
  memcpy(b.output + b.output_pos, f.holding, n);
  b.output_pos += n;
  f.held_filtered -= n;
  f.held_count -= n;
  memmove(f.holding, f.holding + n, f.held_count);
}

}  // namespace xz
