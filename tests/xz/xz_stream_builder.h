// Hand-made .xz container pieces for tests that need one field just so.
#pragma once

#include <stdint.h>

#include <vector>

#include "tests/xz/xz_test_support.h"

namespace xz_test {

inline void append_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void append_varint(Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

inline uint32_t crc32_of(const uint8_t* p, size_t n) { return crc32_of(Bytes(p, p + n)); }

inline Bytes stream_header(uint8_t flags0 = 0x00, uint8_t flags1 = 0x01) {
  Bytes h = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, flags0, flags1};
  append_le32(h, crc32_of(h.data() + 6, 2));
  return h;
}

// A Block Header from its fields after the size byte: Block Flags, the
// optional sizes, the Filter Flags; zero-padded to `real_size` (0: the
// smallest multiple of 4) and closed with its CRC32.
inline Bytes block_header(const Bytes& fields, size_t real_size = 0) {
  if (real_size == 0) real_size = (1 + fields.size() + 4 + 3) / 4 * 4;
  Bytes h = {static_cast<uint8_t>(real_size / 4 - 1)};
  h.insert(h.end(), fields.begin(), fields.end());
  while (h.size() < real_size - 4) h.push_back(0x00);
  append_le32(h, crc32_of(h.data(), h.size()));
  return h;
}

// LZMA2 alone, with dictionary byte `dict`, no sizes.
inline Bytes lzma2_block_header(uint8_t dict = 0x00) { return block_header({0x00, 0x21, 0x01, dict}); }

// Uncompressed LZMA2 chunks (the first restarts the dictionary) and the end.
inline Bytes lzma2_uncompressed(const Bytes& data) {
  Bytes out;
  for (size_t i = 0; i < data.size(); i += 65536) {
    const size_t n = data.size() - i < 65536 ? data.size() - i : 65536;
    out.push_back(i == 0 ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + i, data.begin() + i + n);
  }
  out.push_back(0x00);
  return out;
}

struct TestBlock {
  Bytes header;
  Bytes data;          // the block's Compressed Data
  Bytes uncompressed;  // what it decodes to (for the Check and the Index)
};

// CRC32, Backward Size, Stream Flags and "YZ".
inline Bytes stream_footer(uint32_t backward_size, uint8_t check) {
  Bytes fields;
  append_le32(fields, backward_size);
  fields.push_back(0x00);
  fields.push_back(check);
  Bytes footer;
  append_le32(footer, crc32_of(fields));
  footer.insert(footer.end(), fields.begin(), fields.end());
  footer.push_back('Y');
  footer.push_back('Z');
  return footer;
}

inline Bytes index_and_footer(const std::vector<std::pair<uint64_t, uint64_t>>& records,
                              uint8_t check = 0x01) {
  Bytes index = {0x00};
  append_varint(index, records.size());
  for (const auto& [unpadded, uncompressed] : records) {
    append_varint(index, unpadded);
    append_varint(index, uncompressed);
  }
  while (index.size() % 4 != 0) index.push_back(0x00);
  append_le32(index, crc32_of(index));
  const Bytes footer = stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), check);
  index.insert(index.end(), footer.begin(), footer.end());
  return index;
}

// A whole stream with CRC32 checks (or none) and an Index that matches.
inline Bytes make_stream(const std::vector<TestBlock>& blocks, uint8_t check = 0x01) {
  Bytes s = stream_header(0x00, check);
  std::vector<std::pair<uint64_t, uint64_t>> records;
  for (const TestBlock& b : blocks) {
    s.insert(s.end(), b.header.begin(), b.header.end());
    s.insert(s.end(), b.data.begin(), b.data.end());
    for (size_t i = b.data.size(); i % 4 != 0; ++i) s.push_back(0x00);
    const uint64_t check_size = check == 0x01 ? 4 : 0;
    if (check == 0x01) append_le32(s, crc32_of(b.uncompressed));
    records.push_back({b.header.size() + b.data.size() + check_size, b.uncompressed.size()});
  }
  const Bytes tail = index_and_footer(records, check);
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

}  // namespace xz_test
