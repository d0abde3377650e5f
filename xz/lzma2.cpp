#include "xz/lzma2.h"

#include "lib/lib.h"

namespace xz {

namespace {

enum chunk_state_value : uint32_t {
  chunk_control = 0,
  chunk_unpacked_hi = 1,
  chunk_unpacked_lo = 2,
  chunk_packed_hi = 3,
  chunk_packed_lo = 4,
  chunk_properties = 5,
  chunk_range_init = 6,
  chunk_lzma_data = 7,
  chunk_copy = 8,
};

constexpr uint32_t kPropsMax = (4 * 5 + 4) * 9 + 8;  // 224
constexpr uint32_t kTailFill = 2 * kSymbolReadMargin;  // 42

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

void dict_restart(lzma2_state& s, const xz_io_buffers& b) {
  s.dict_reset_needed = 0;
  s.props_needed = 1;
  s.dict.base = b.output + b.output_pos;
  s.dict.end = b.output_size - b.output_pos;
  s.dict.committed = 0;
  s.dict.pos = 0;
  s.dict.limit = 0;
}

// The LZMA step may write min(output room, unpacked_left) more bytes.
void dict_set_limit(lzma2_state& s, const xz_io_buffers& b) {
  const uint32_t n = min_u32(b.output_size - b.output_pos, s.unpacked_left);
  s.dict.limit = s.dict.end - s.dict.pos <= n ? s.dict.end : s.dict.pos + n;
}

void dict_commit(lzma2_state& s, xz_io_buffers& b) {
  const uint32_t k = s.dict.pos - s.dict.committed;
  s.dict.committed = s.dict.pos;
  b.output_pos += k;
  s.unpacked_left -= k;
}

// One LZMA step's worth of symbols.  Every call of lzma_decode_symbols has
// at least kSymbolReadMargin readable bytes from source_limit on: the
// caller's input, or the held and zero-filled bytes of input_tail.  The
// tail serves only the last bytes of the input; a chunk that ends well
// inside the input is decoded in place.  False: the data is corrupt.
bool feed_symbol_decoder(lzma2_state& s, xz_io_buffers& b) {
  range_decoder& rc = s.rc;
  uint32_t avail = b.input_size - b.input_pos;

  if (s.input_tail_count > 0 || s.packed_left == 0) {
    const uint32_t held = s.input_tail_count;
    const uint32_t t = min_u32(min_u32(kTailFill - held, s.packed_left - held), avail);
    memcpy(s.input_tail + held, b.input + b.input_pos, t);
    const uint32_t h = held + t;
    if (h == s.packed_left) {
      // The chunk's data ends inside the tail: zeros behind it keep every
      // read of the last symbols inside the tail.
      memset(s.input_tail + h, 0, kInputTailSize - h);
      rc.source_limit = h;
    } else if (h < kSymbolReadMargin) {
      s.input_tail_count = h;
      b.input_pos += t;
      return true;
    } else {
      rc.source_limit = h - kSymbolReadMargin;
    }
    rc.source = s.input_tail;
    rc.source_pos = 0;
    if (!lzma_decode_symbols(rc, s.dict, s.lzma) || rc.source_pos > h) return false;
    s.packed_left -= rc.source_pos;
    if (rc.source_pos < held) {
      // Only held bytes were used: keep the rest; the t bytes copied now
      // were not taken from the input and are copied again next time.
      s.input_tail_count = held - rc.source_pos;
      memmove(s.input_tail, s.input_tail + rc.source_pos, s.input_tail_count);
      return true;
    }
    b.input_pos += rc.source_pos - held;
    s.input_tail_count = 0;
    avail = b.input_size - b.input_pos;
  }

  if (avail >= kSymbolReadMargin) {
    rc.source = b.input;
    rc.source_pos = b.input_pos;
    rc.source_limit = avail >= s.packed_left + kSymbolReadMargin ? b.input_pos + s.packed_left
                                                                 : b.input_size - kSymbolReadMargin;
    if (!lzma_decode_symbols(rc, s.dict, s.lzma)) return false;
    const uint32_t used = rc.source_pos - b.input_pos;
    if (used > s.packed_left) return false;
    s.packed_left -= used;
    b.input_pos = rc.source_pos;
  } else {
    // Too few bytes to decode from in place: hold them (the tail is empty).
    const uint32_t n = min_u32(avail, s.packed_left);
    memcpy(s.input_tail, b.input + b.input_pos, n);
    s.input_tail_count = n;
    b.input_pos += n;
  }
  return true;
}

// Uncompressed chunk data, which may overlap the place it is copied to.
xz_result copy_uncompressed_chunk(lzma2_state& s, xz_io_buffers& b) {
  while (s.packed_left > 0 && b.input_pos < b.input_size && b.output_pos < b.output_size) {
    uint32_t n = min_u32(b.input_size - b.input_pos, b.output_size - b.output_pos);
    n = min_u32(n, min_u32(s.dict.end - s.dict.pos, s.packed_left));
    memmove(s.dict.base + s.dict.pos, b.input + b.input_pos, n);
    s.dict.pos += n;
    s.dict.committed = s.dict.pos;
    b.output_pos += n;
    b.input_pos += n;
    s.packed_left -= n;
  }
  if (s.packed_left == 0) {
    s.chunk_state = chunk_control;
    return xz_result_stream_end;  // chunk done; the caller goes on
  }
  return xz_result_need_more;
}

}  // namespace

void lzma2_reset(lzma2_state& s, uint32_t dict_size) {
  s.dict.size = dict_size;
  s.lzma.match_len_left = 0;
  s.chunk_state = chunk_control;
  s.dict_reset_needed = 1;
  s.input_tail_count = 0;
}

xz_result lzma2_decode_chunks(lzma2_state& s, xz_io_buffers& b) {
  while (b.input_pos < b.input_size || s.chunk_state == chunk_lzma_data) {
    switch (s.chunk_state) {
      case chunk_control: {
        const uint32_t c = b.input[b.input_pos++];
        if (c == 0x00) return xz_result_stream_end;
        if (c == 0x01 || c >= 0xe0) {
          dict_restart(s, b);
        } else if (s.dict_reset_needed) {
          return xz_result_corrupt;
        }
        if (c >= 0x80) {
          s.unpacked_left = (c & 0x1f) << 16;
          s.chunk_state = chunk_unpacked_hi;
          if (c >= 0xc0) {
            // The state reset comes with the properties.
            s.props_needed = 0;
            s.chunk_next_state = chunk_properties;
          } else if (s.props_needed) {
            return xz_result_corrupt;
          } else {
            s.chunk_next_state = chunk_range_init;
            if (c >= 0xa0) lzma_reset_state(s.lzma, s.rc);
          }
        } else {
          if (c > 0x02) return xz_result_corrupt;
          s.chunk_state = chunk_packed_hi;
          s.chunk_next_state = chunk_copy;
        }
        break;
      }
      case chunk_unpacked_hi:
        s.unpacked_left += static_cast<uint32_t>(b.input[b.input_pos++]) << 8;
        s.chunk_state = chunk_unpacked_lo;
        break;
      case chunk_unpacked_lo:
        s.unpacked_left += static_cast<uint32_t>(b.input[b.input_pos++]) + 1;
        s.chunk_state = chunk_packed_hi;
        break;
      case chunk_packed_hi:
        s.packed_left = static_cast<uint32_t>(b.input[b.input_pos++]) << 8;
        s.chunk_state = chunk_packed_lo;
        break;
      case chunk_packed_lo:
        s.packed_left += static_cast<uint32_t>(b.input[b.input_pos++]) + 1;
        s.chunk_state = s.chunk_next_state;
        break;
      case chunk_properties: {
        uint32_t p = b.input[b.input_pos++];
        if (p > kPropsMax) return xz_result_corrupt;
        uint32_t pb = 0;
        while (p >= 45) {
          p -= 45;
          ++pb;
        }
        uint32_t lp = 0;
        while (p >= 9) {
          p -= 9;
          ++lp;
        }
        if (p + lp > 4) return xz_result_corrupt;
        s.lzma.lc = p;
        s.lzma.lp_mask = (1u << lp) - 1;
        s.lzma.pb_mask = (1u << pb) - 1;
        lzma_reset_state(s.lzma, s.rc);
        s.chunk_state = chunk_range_init;
      }
        [[fallthrough]];
      case chunk_range_init:
        // The five initialisation bytes count as packed data.
        if (s.packed_left < kRangeInitBytes) return xz_result_corrupt;
        if (!range_decoder_init(s.rc, b)) return xz_result_need_more;
        s.packed_left -= kRangeInitBytes;
        s.chunk_state = chunk_lzma_data;
        break;
      case chunk_lzma_data:
        dict_set_limit(s, b);
        if (!feed_symbol_decoder(s, b)) return xz_result_corrupt;
        dict_commit(s, b);
        if (s.unpacked_left == 0) {
          // The chunk must be used up exactly.
          if (s.packed_left != 0 || s.lzma.match_len_left != 0 || !range_decoder_finished(s.rc))
            return xz_result_corrupt;
          range_decoder_reset(s.rc);
          s.chunk_state = chunk_control;
        } else if (b.output_pos == b.output_size ||
                   (b.input_pos == b.input_size && s.input_tail_count < s.packed_left)) {
          return xz_result_need_more;
        }
        break;
      case chunk_copy:
        if (copy_uncompressed_chunk(s, b) == xz_result_need_more) return xz_result_need_more;
        break;
      default:
        return xz_result_corrupt;
    }
  }
  return xz_result_need_more;
}

}  // namespace xz
