/*
 * Decodes one whole XZ stream from the caller's input buffer into its output buffer in a single
 * call. xz_decode_stream resets the decoder and hands over to run_states, which walks the stream
 * header, the blocks, the Index and the footer. Headers and the footer are gathered in staging
 * before they are parsed, while block data and the Index are read straight from the input. The
 * sizes of each decoded block go into one digest and the Index's records into another, so the two
 * can be compared without keeping a list of blocks. The fields crc32 and bit_pos serve several
 * states in turn, and each state that succeeds must leave them ready for the next.
 */
#include "xz/stream.h"

#include "lib/lib.h"
#include "xz/crc32.h"

namespace xz {

namespace {

constexpr uint8_t kHeaderMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t kIndexIndicator = 0x00;
constexpr uint8_t kLzma2FilterId = 0x21;
// Byte 39 gives 3 << 30, or 3 GiB. The next value would need 2 << 31, which does not fit in 32
// bits.
constexpr uint32_t kDictByteMax = 39;
constexpr uint32_t kCheckNone = 0x00;
constexpr uint32_t kCheckCrc32 = 0x01;
constexpr uint32_t kCrc32Size = 4;
// Bits 1 to 5. Bit 1 belongs to the filter count, so a header that announces three or four filters
// is refused along with the truly reserved bits.
constexpr uint8_t kBlockFlagsReserved = 0x3e;
constexpr uint8_t kBlockFlagTwoFilters = 0x01;
constexpr uint8_t kBlockFlagCompressedSize = 0x40;
constexpr uint8_t kBlockFlagUncompressedSize = 0x80;

inline uint32_t load_le32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The CRC32 over a digest's 24 bytes, with its crc32 field as it stands.
uint32_t digest_crc32(const xz_digest& dg) {
  // The bytes are laid out by hand, least significant first, so the result does not depend on the
  // byte order of the machine.
  uint8_t bytes[sizeof(xz_digest)];
  store_le64(bytes, dg.unpadded_sum);
  store_le64(bytes + 8, dg.uncompressed_sum);
  // The crc32 field and the zero word after it, as one 64-bit value.
  store_le64(bytes + 16, dg.crc32);
  // The old CRC is both the seed and part of the data. This chains the records: two lists with
  // equal sums but a different order give different digests, barring a CRC collision.
  return crc32_continue(dg.crc32, bytes, sizeof bytes);
}

// Both sums must be updated before the CRC is taken. decode_index follows the same order for each
// record, otherwise equal lists would not give equal digests.
void xz_digest_add(xz_digest& dg, uint64_t unpadded, uint64_t uncompressed) {
  dg.unpadded_sum += unpadded;
  dg.uncompressed_sum += uncompressed;
  dg.crc32 = digest_crc32(dg);
}

inline bool digests_equal(const xz_digest& a, const xz_digest& b) {
  return a.unpadded_sum == b.unpadded_sum && a.uncompressed_sum == b.uncompressed_sum &&
         a.crc32 == b.crc32 && a.zero == b.zero;
}

// Copies input into staging until it holds staging_size bytes.
bool xz_fill_staging(xz_decoder& d, xz_io_buffers& b) {
  // The copy is the smaller of the input left and the room left in staging, so input beyond the
  // staged part stays for the next state.
  uint32_t n = b.input_size - b.input_pos;
  if (n > d.staging_size - d.staging_pos) n = d.staging_size - d.staging_pos;
  // Nothing to copy when the input is used up (and the input may then be
  // empty, with no address at all).
  if (n != 0) memcpy(d.staging + d.staging_pos, b.input + b.input_pos, n);
  b.input_pos += n;
  d.staging_pos += n;
  if (d.staging_pos != d.staging_size) return false;
  // Rewinding here lets the parser start at offset 0 and the next fill start at the front.
  d.staging_pos = 0;
  return true;
}

// Covers the bytes from input_start up to input_pos. input_start is not moved, so calling this
// twice for one stretch would count and checksum it twice.
void xz_index_account_bytes(xz_decoder& d, const xz_io_buffers& b) {
  const uint32_t n = b.input_pos - d.input_start;
  d.index_size += n;
  d.crc32 = crc32_continue(d.crc32, b.input + d.input_start, n);
}

// Compares the stored CRC32 that follows with d.crc32, least significant
// byte first; bit_pos counts the bits compared.
xz_result compare_crc32(xz_decoder& d, xz_io_buffers& b) {
  while (d.bit_pos < 32) {
    if (b.input_pos == b.input_size) return xz_result_need_more;
    // For a CRC of 0x12345678 the bytes expected are 78, 56, 34 and 12, at bit_pos 0, 8, 16 and
    // 24.
    if (b.input[b.input_pos++] != static_cast<uint8_t>(d.crc32 >> d.bit_pos))
      return xz_result_corrupt;
    d.bit_pos += 8;
  }
  // The next block or the Index starts its CRC from 0, and xz_read_varint takes a bit_pos of 0 as
  // the start of a new integer.
  d.crc32 = 0;
  d.bit_pos = 0;
  return xz_result_stream_end;
}

xz_result decode_stream_header(xz_decoder& d) {
  if (memcmp(d.staging, kHeaderMagic, sizeof kHeaderMagic) != 0) return xz_result_bad_magic;
  // The CRC is tested before the flags, so a damaged header is reported as corrupt and only an
  // intact one as unsupported.
  if (crc32_continue(0, d.staging + 6, 2) != load_le32(d.staging + 8)) return xz_result_corrupt;
  if (d.staging[6] != 0x00 || (d.staging[7] != kCheckNone && d.staging[7] != kCheckCrc32))
    return xz_result_unsupported_options;
  d.check_type = d.staging[7];
  return xz_result_stream_end;
}

// Parses the staged Block Header; stream end means it was accepted.
xz_result decode_block_header(xz_decoder& d) {
  // Leaving the stored CRC32 out of staging_size keeps the parsing below from running into it. The
  // smallest header is 8 bytes, so at least 4 remain.
  d.staging_size -= kCrc32Size;
  if (crc32_continue(0, d.staging, d.staging_size) != load_le32(d.staging + d.staging_size))
    return xz_result_corrupt;

  // Byte 0 is the header size, already used to fill staging, and byte 1 holds the flags.
  d.staging_pos = 2;
  const uint8_t flags = d.staging[1];
  if (flags & kBlockFlagsReserved) return xz_result_unsupported_options;

  d.declared_compressed_size = kSizeAbsent;
  if (flags & kBlockFlagCompressedSize) {
    // The whole header is staged, so an integer that wants more bytes runs past its end and is
    // corrupt too.
    if (xz_read_varint(d, d.staging, d.staging_pos, d.staging_size) != xz_result_stream_end)
      return xz_result_corrupt;
    d.declared_compressed_size = d.varint_value;
  }
  d.declared_uncompressed_size = kSizeAbsent;
  if (flags & kBlockFlagUncompressedSize) {
    if (xz_read_varint(d, d.staging, d.staging_pos, d.staging_size) != xz_result_stream_end)
      return xz_result_corrupt;
    d.declared_uncompressed_size = d.varint_value;
  }

  // Filter IDs and property sizes are read as single bytes: every value
  // accepted is a one-byte integer, and a longer form fails the comparison.
  d.filter_active = (flags & kBlockFlagTwoFilters) != 0;
  if (d.filter_active) {
    if (d.staging_size - d.staging_pos < 2) return xz_result_unsupported_options;
    if (d.staging[d.staging_pos++] != kArmFilterId) return xz_result_unsupported_options;
    branch_filter_reset(*d.branch_filter);
    if (d.staging[d.staging_pos++] != 0x00) return xz_result_unsupported_options;
  }

  // staging_pos does not pass staging_size at any step above, so the unsigned subtraction cannot
  // wrap.
  if (d.staging_size - d.staging_pos < 2) return xz_result_corrupt;
  if (d.staging[d.staging_pos++] != kLzma2FilterId) return xz_result_unsupported_options;
  if (d.staging[d.staging_pos++] != 0x01) return xz_result_unsupported_options;
  if (d.staging_pos == d.staging_size) return xz_result_corrupt;
  const uint32_t dict_byte = d.staging[d.staging_pos++];
  if (dict_byte > kDictByteMax) return xz_result_unsupported_options;
  // Even bytes give a power of two and odd ones the value halfway to the next: 0 gives 2 << 11 =
  // 4096, 1 gives 3 << 11 = 6144, 22 gives 2 << 22 = 8 MiB.
  lzma2_reset(*d.lzma2, (2 + (dict_byte & 1)) << (dict_byte / 2 + 11));

  while (d.staging_pos < d.staging_size) {
    if (d.staging[d.staging_pos++] != 0x00) return xz_result_unsupported_options;
  }
  d.staging_pos = 0;
  d.block_compressed_count = 0;
  d.block_uncompressed_count = 0;
  return xz_result_stream_end;
}

xz_result decode_block_data(xz_decoder& d, xz_io_buffers& b) {
  d.input_start = b.input_pos;
  d.output_start = b.output_pos;
  const xz_result r = d.filter_active ? branch_filter_run(*d.branch_filter, *d.lzma2, b)
                                      : lzma2_decode_chunks(*d.lzma2, b);
  // Consumption is measured by how far the positions moved, so it is counted alike with and
  // without the filter.
  d.block_compressed_count += b.input_pos - d.input_start;
  d.block_uncompressed_count += b.output_pos - d.output_start;
  // An absent size has all bits set and never fails these tests.
  if (d.block_compressed_count > d.declared_compressed_size ||
      d.block_uncompressed_count > d.declared_uncompressed_size)
    return xz_result_corrupt;
  if (d.check_type == kCheckCrc32) {
    d.crc32 = crc32_continue(d.crc32, b.output + d.output_start, b.output_pos - d.output_start);
  }
  if (r != xz_result_stream_end) return r;

  // The tests above only catch sizes that are exceeded. At the end marker a declared size must be
  // met exactly.
  if ((d.declared_compressed_size != kSizeAbsent &&
       d.declared_compressed_size != d.block_compressed_count) ||
      (d.declared_uncompressed_size != kSizeAbsent &&
       d.declared_uncompressed_size != d.block_uncompressed_count))
    return xz_result_corrupt;
  const uint32_t check_size = d.check_type == kCheckCrc32 ? kCrc32Size : 0;
  // The recorded size leaves out the block padding: 12 header bytes, 101 data bytes and a 4-byte
  // check give 117. This must run before the padding state, which adds to block_compressed_count.
  xz_digest_add(d.block_digest, d.block_header_size + d.block_compressed_count + check_size,
                d.block_uncompressed_count);
  ++d.block_count;
  return xz_result_stream_end;
}

xz_result decode_index(xz_decoder& d, xz_io_buffers& b) {
  for (;;) {
    const xz_result r = xz_read_varint(d, b.input, b.input_pos, b.input_size);
    if (r != xz_result_stream_end) {
      xz_index_account_bytes(d, b);
      return r;
    }
    switch (d.index_sequence) {
      case 0:
        d.index_records_left = d.varint_value;
        // Rejecting a wrong count at once also bounds the loop by the number of blocks really
        // decoded.
        if (d.index_records_left != d.block_count) return xz_result_corrupt;
        d.index_sequence = 1;
        break;
      case 1:
        d.index_digest.unpadded_sum += d.varint_value;
        d.index_sequence = 2;
        break;
      default:
        d.index_digest.uncompressed_sum += d.varint_value;
        d.index_digest.crc32 = digest_crc32(d.index_digest);
        --d.index_records_left;
        d.index_sequence = 1;
        break;
    }
    // Reached with zero right after the count when the stream has no blocks, otherwise after the
    // last record's second integer.
    if (d.index_records_left == 0) return xz_result_stream_end;
  }
}

xz_result decode_index_padding(xz_decoder& d, xz_io_buffers& b) {
  // The Index is measured from its indicator byte, so 6 bytes so far require two zero bytes.
  while (((d.index_size + b.input_pos - d.input_start) & 3) != 0) {
    if (b.input_pos == b.input_size) {
      xz_index_account_bytes(d, b);
      return xz_result_need_more;
    }
    if (b.input[b.input_pos++] != 0x00) return xz_result_corrupt;
  }
  // The padding belongs to the Index's size and CRC, so it is accounted before the stored CRC32 is
  // compared.
  xz_index_account_bytes(d, b);
  if (!digests_equal(d.block_digest, d.index_digest)) return xz_result_corrupt;
  return xz_result_stream_end;
}

// Bytes 0 to 3 hold the CRC32 of bytes 4 to 9, which are the Index size and the stream flags. An
// Index of 8 bytes plus its CRC32 is 12 in all, stored as 12 / 4 - 1 = 2, which equals 8 >> 2.
xz_result decode_stream_footer(xz_decoder& d) {
  const uint8_t* f = d.staging;
  if (f[10] != 'Y' || f[11] != 'Z') return xz_result_corrupt;
  if (crc32_continue(0, f + 4, 6) != load_le32(f)) return xz_result_corrupt;
  // index_size leaves out the Index's CRC32, so this is the format's
  // "real size / 4 - 1".
  if ((d.index_size >> 2) != load_le32(f + 4)) return xz_result_corrupt;
  if (f[8] != 0x00 || f[9] != d.check_type) return xz_result_corrupt;
  return xz_result_stream_end;
}

// Runs the states from d.sequence on; need more, or the call's end.
xz_result run_states(xz_decoder& d, xz_io_buffers& b) {
  xz_result r;
  for (;;) {
    switch (d.sequence) {
      case xz_seq_stream_header:
        if (!xz_fill_staging(d, b)) return xz_result_need_more;
        if ((r = decode_stream_header(d)) != xz_result_stream_end) return r;
        d.sequence = xz_seq_block_start;
        break;
      case xz_seq_block_start:
        if (b.input_pos == b.input_size) return xz_result_need_more;
        // A block header's size byte cannot be zero, so this one byte tells the Index from another
        // block.
        if (b.input[b.input_pos] == kIndexIndicator) {
          // The indicator is the Index's first byte.
          d.input_start = b.input_pos++;
          d.sequence = xz_seq_index;
        } else {
          // The size byte is only peeked at, because the header's CRC32 covers it and it must be
          // staged too. A value of 2 means 12 bytes.
          d.block_header_size = (b.input[b.input_pos] + 1u) * 4;
          d.staging_size = d.block_header_size;
          d.staging_pos = 0;
          d.sequence = xz_seq_block_header;
        }
        break;
      case xz_seq_block_header:
        if (!xz_fill_staging(d, b)) return xz_result_need_more;
        if ((r = decode_block_header(d)) != xz_result_stream_end) return r;
        d.sequence = xz_seq_block_data;
        break;
      case xz_seq_block_data:
        if ((r = decode_block_data(d, b)) != xz_result_stream_end) return r;
        d.sequence = xz_seq_block_padding;
        break;
      case xz_seq_block_padding:
        // The header is a multiple of four bytes long, so the data count alone gives the padding:
        // 101 needs three zeros.
        while ((d.block_compressed_count & 3) != 0) {
          if (b.input_pos == b.input_size) return xz_result_need_more;
          if (b.input[b.input_pos++] != 0x00) return xz_result_corrupt;
          ++d.block_compressed_count;
        }
        d.sequence = xz_seq_block_check;
        break;
      case xz_seq_block_check:
        if (d.check_type == kCheckCrc32 && (r = compare_crc32(d, b)) != xz_result_stream_end)
          return r;
        d.sequence = xz_seq_block_start;
        break;
      case xz_seq_index:
        if ((r = decode_index(d, b)) != xz_result_stream_end) return r;
        d.sequence = xz_seq_index_padding;
        break;
      case xz_seq_index_padding:
        if ((r = decode_index_padding(d, b)) != xz_result_stream_end) return r;
        d.sequence = xz_seq_index_crc32;
        break;
      case xz_seq_index_crc32:
        if ((r = compare_crc32(d, b)) != xz_result_stream_end) return r;
        // A block header may have left another size here. The footer is as long as the stream
        // header.
        d.staging_size = kStreamHeaderSize;
        d.sequence = xz_seq_stream_footer;
        break;
      case xz_seq_stream_footer:
        if (!xz_fill_staging(d, b)) return xz_result_need_more;
        return decode_stream_footer(d);
      default:
        return xz_result_corrupt;
    }
  }
}

}  // namespace

// The LZMA2 and filter states are not touched here, since decode_block_header resets them for each
// block that uses them.
void xz_decoder_reset(xz_decoder& d) {
  d.sequence = xz_seq_stream_header;
  d.bit_pos = 0;
  d.crc32 = 0;
  d.block_compressed_count = 0;
  d.block_uncompressed_count = 0;
  d.block_count = 0;
  d.block_digest = xz_digest{};
  d.index_sequence = 0;
  d.index_size = 0;
  d.index_records_left = 0;
  d.index_digest = xz_digest{};
  d.staging_pos = 0;
  d.staging_size = kStreamHeaderSize;
}

// Each byte carries seven bits, lowest first, and its top bit says that more follow: E5 8E 26 is
// 101 + (14 << 7) + (38 << 14) = 624485.
xz_result xz_read_varint(xz_decoder& d, const uint8_t* buf, uint32_t& pos, uint32_t size) {
  if (d.bit_pos == 0) d.varint_value = 0;
  while (pos < size) {
    const uint8_t byte = buf[pos++];
    d.varint_value |= static_cast<uint64_t>(byte & 0x7f) << d.bit_pos;
    if (byte < 0x80) {
      // A zero last byte after the first is not the shortest form.
      if (byte == 0x00 && d.bit_pos != 0) return xz_result_corrupt;
      d.bit_pos = 0;
      return xz_result_stream_end;
    }
    d.bit_pos += 7;
    // Nine bytes are the most allowed, so a value stays below 2^63 and cannot be mistaken for
    // kSizeAbsent.
    if (d.bit_pos == 63) return xz_result_corrupt;
  }
  return xz_result_need_more;
}

xz_result xz_decode_stream(xz_decoder& d, xz_io_buffers& b) {
  xz_decoder_reset(d);
  const uint32_t input_entry = b.input_pos;
  const uint32_t output_entry = b.output_pos;
  d.input_start = b.input_pos;
  xz_result r = run_states(d, b);
  // Single-call decoding: a state that wants more cannot get it.
  if (r == xz_result_need_more)
    r = b.input_pos == b.input_size ? xz_result_corrupt : xz_result_no_progress;
  // On failure the positions go back to where they were at entry, but bytes already written to the
  // output remain there.
  if (r != xz_result_stream_end) {
    b.input_pos = input_entry;
    b.output_pos = output_entry;
  }
  return r;
}

}  // namespace xz
