// The .xz container: Stream Header, Blocks (header, compressed data,
// padding, check), Index and Stream Footer, decoded in one call with every
// integrity field verified.
#pragma once

#include <stdint.h>

#include "xz/branch_filter.h"
#include "xz/lzma2.h"
#include "xz/result.h"

namespace xz {

// Summary of a sequence of (Unpadded Size, Uncompressed Size) pairs, hashed
// and compared as 24 bytes: the two sums and the CRC32 little-endian, then
// four zero bytes.
struct xz_digest {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t crc32;
  uint32_t zero;
};
static_assert(sizeof(xz_digest) == 24, "a digest is hashed as 24 bytes");

enum xz_sequence : uint32_t {
  xz_seq_stream_header = 0,
  xz_seq_block_start = 1,
  xz_seq_block_header = 2,
  xz_seq_block_data = 3,
  xz_seq_block_padding = 4,
  xz_seq_block_check = 5,
  xz_seq_index = 6,
  xz_seq_index_padding = 7,
  xz_seq_index_crc32 = 8,
  xz_seq_stream_footer = 9,
};

constexpr uint32_t kStreamHeaderSize = 12;
constexpr uint32_t kBlockHeaderMax = 1024;
constexpr uint64_t kSizeAbsent = ~static_cast<uint64_t>(0);

struct xz_decoder {
  uint32_t sequence;
  // Bits assembled of the integer being read; bits compared of a stored
  // CRC32; 0 between fields.
  uint32_t bit_pos;
  uint64_t varint_value;
  uint32_t input_start;
  uint32_t output_start;
  // CRC32 of the current block's data; from the Index Indicator on, of the
  // Index's bytes.
  uint32_t crc32;
  uint32_t check_type;
  uint32_t mode;
  uint64_t declared_compressed_size;
  uint64_t declared_uncompressed_size;
  uint32_t block_header_size;
  uint64_t block_compressed_count;
  uint64_t block_uncompressed_count;
  uint64_t block_count;
  xz_digest block_digest;
  uint32_t index_sequence;
  uint64_t index_size;
  uint64_t index_records_left;
  xz_digest index_digest;
  uint32_t staging_pos;
  uint32_t staging_size;
  uint8_t staging[kBlockHeaderMax];
  lzma2_state* lzma2;
  branch_filter_state* branch_filter;
  bool filter_active;
};

// The stream-state reset that every decoding call begins with.
void xz_decoder_reset(xz_decoder& d);

// Decodes one whole stream from b.input + b.input_pos into b.output +
// b.output_pos.  xz_result_stream_end: input_pos indexes the byte after the
// Stream Footer, output_pos the byte after the last output byte.  Any other
// result (5 to 8): both positions are back at their entry values.
xz_result xz_decode_stream(xz_decoder& d, xz_io_buffers& b);

// One multibyte integer into d.varint_value, never reading at or beyond
// size: stream end when complete, need more when the bytes ran out first,
// corrupt when malformed.
xz_result xz_read_varint(xz_decoder& d, const uint8_t* buf, uint32_t& pos, uint32_t size);

}  // namespace xz
