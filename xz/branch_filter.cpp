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

namespace {

// The word of a BL at block offset p, its stored absolute target turned back
// into the word offset: a BL at p with word offset w branches to p + 8 + 4w.
inline uint32_t bl_from_absolute(uint32_t word, uint32_t p) {
  return (word & 0xFF000000) | ((((word << 2) - (p + 8)) >> 2) & 0x00FFFFFF);
}

#if defined(__arm__)
typedef uint32_t __attribute__((may_alias, aligned(4))) filter_word;

// An aligned buffer on ARM (the kernel's place is): the groups are read as
// little-endian words, four at a time so that they load together, and only
// the BLs are written back.
uint32_t filter_aligned_words(uint32_t position, uint8_t* buf, uint32_t size) {
  filter_word* w = reinterpret_cast<filter_word*>(buf);
  filter_word* const end = w + size / 4;
  uint32_t p = position;
  for (; end - w >= 4; w += 4, p += 16) {
    const uint32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    if ((w0 >> 24) == 0xEB) w[0] = bl_from_absolute(w0, p);
    if ((w1 >> 24) == 0xEB) w[1] = bl_from_absolute(w1, p + 4);
    if ((w2 >> 24) == 0xEB) w[2] = bl_from_absolute(w2, p + 8);
    if ((w3 >> 24) == 0xEB) w[3] = bl_from_absolute(w3, p + 12);
  }
  for (; w != end; ++w, p += 4) {
    const uint32_t v = *w;
    if ((v >> 24) == 0xEB) *w = bl_from_absolute(v, p);
  }
  return size & ~3u;
}
#endif

}  // namespace

uint32_t arm_branch_filter_decode(const branch_filter_state& f, uint8_t* buf, uint32_t size) {
#if defined(__arm__)
  if ((reinterpret_cast<uintptr_t>(buf) & 3) == 0) return filter_aligned_words(f.position, buf, size);
#endif
  uint32_t i = 0;
  for (; size - i >= 4; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    const uint32_t d = bl_from_absolute(
        buf[i] | static_cast<uint32_t>(buf[i + 1]) << 8 | static_cast<uint32_t>(buf[i + 2]) << 16,
        f.position + i);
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
