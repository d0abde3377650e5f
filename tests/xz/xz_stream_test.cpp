// The container: headers, block sizes, padding, Index and footer, and the
// multibyte integers, on hand-made streams.
#include <gtest/gtest.h>

#include "tests/xz/xz_stream_builder.h"
#include "xz/crc32.h"
#include "xz/stream.h"
#include "xz/xz.h"

namespace xz_test {
namespace {

using namespace xz;

// Checks the CRC32 routine and the variable-length integer reader directly, then feeds whole
// streams to the decoder and compares result codes and final positions. The streams come from the
// builder, which computes matching CRCs and Index records, so a case can spoil one field and leave
// the rest valid. This helper puts input and output against guard pages and drops the decoded
// bytes; a test that needs them calls decode_stream itself. It allocates from the arena, so a
// TestArena must be alive in the calling test.
xz_result decode(const Bytes& s, uint32_t room = 4096, xz_io_buffers* b = nullptr) {
  GuardedBuffer in(s);
  GuardedBuffer out(room);
  return decode_stream(in.data(), static_cast<uint32_t>(s.size()), out.data(), room, b);
}

TEST(XzCrc32, TableAndCheckValues) {
  // The table has to be built before the first crc32_continue call.
  crc32_build_table();
  EXPECT_EQ(crc32_table[0], 0u);
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  // Index 128 has only its top bit set: seven shifts bring that bit down to bit 0, and the eighth
  // applies the reflected polynomial, so the entry is the polynomial itself.
  EXPECT_EQ(crc32_table[128], 0xEDB88320u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xCBF43926 is the standard CRC-32 check value for the digits 1 to 9. Split as 4 + 5 bytes it
  // must come out the same, because a returned value is also a valid starting value.
  EXPECT_EQ(crc32_continue(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_continue(crc32_continue(0, digits, 4), digits + 4, 5), 0xCBF43926u);
  // A length of zero hands back the starting value unchanged.
  EXPECT_EQ(crc32_continue(0x1234, digits, 0), 0x1234u);
  const uint8_t flags[] = {0x00, 0x01};
  EXPECT_EQ(crc32_continue(0, flags, 2), 0x36DE2269u);
}

// Long spans run as four chains that are joined afterwards: the result must
// not depend on where a span is split.
TEST(XzCrc32, LongSpansMatchByteByByteContinuation) {
  // 300007 leaves 3 bytes over when divided by four, so the tail after equal parts is exercised as
  // well. The start value is non-zero to show that it is carried into the joined result.
  const Bytes data = random_data(300007, 51);
  crc32_build_table();
  uint32_t bytewise = 0x9abcdef0;
  for (uint8_t b : data) bytewise = crc32_continue(bytewise, &b, 1);
  EXPECT_EQ(crc32_continue(0x9abcdef0, data.data(), data.size()), bytewise);
  // Lengths on both sides of 4096, with remainders 0, 1 and 3 modulo four.
  for (size_t n : {4095u, 4096u, 4097u, 4099u, 65536u}) {
    uint32_t expected = 0;
    for (size_t i = 0; i < n; ++i) expected = crc32_continue(expected, &data[i], 1);
    EXPECT_EQ(crc32_continue(0, data.data(), n), expected) << n;
  }
}

TEST(XzVarint, ShortestFormsAndLimits) {
  struct Case {
    Bytes bytes;
    xz_result result;
    uint64_t value;
    uint32_t consumed;
  };
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow: 0x80
  // 0x01 is 0 + (1 << 7) = 128. Nine bytes give 63 bits, the largest value allowed. In the
  // ten-byte case the ninth byte still asks for more, so reading stops there and only 9 bytes are
  // consumed.
  const Case cases[] = {
      {{0x00}, xz_result_stream_end, 0, 1},
      {{0x7F}, xz_result_stream_end, 0x7F, 1},
      {{0x80, 0x01}, xz_result_stream_end, 0x80, 2},
      {{0x80, 0x00}, xz_result_corrupt, 0, 2},  // zero last byte: not the shortest form
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, xz_result_stream_end,
       0x7FFFFFFFFFFFFFFFull, 9},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, xz_result_corrupt, 0, 9},
      {{0x80, 0x80}, xz_result_need_more, 0, 2},
      {{}, xz_result_need_more, 0, 0},
  };
  for (const Case& c : cases) {
    // A partly read integer is kept in the decoder, so each case needs a fresh zeroed one; the
    // case that ends in need_more would otherwise spill into the next.
    xz_decoder d{};
    uint32_t pos = 0;
    const xz_result r = xz_read_varint(d, c.bytes.data(), pos, static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(pos, c.consumed);
    if (r == xz_result_stream_end) {
      EXPECT_EQ(d.varint_value, c.value);
      // Back at zero, so that the next integer starts at its lowest bits.
      EXPECT_EQ(d.bit_pos, 0u);
    }
  }
  // An integer cut short goes on where it stopped.
  xz_decoder d{};
  // 0x81 supplies 1 and asks for more; 0x02 then adds 2 << 7 = 256, which makes 0x101. `pos` goes
  // back to 0 because the second part is a separate buffer.
  const uint8_t part1[] = {0x81}, part2[] = {0x02};
  uint32_t pos = 0;
  EXPECT_EQ(xz_read_varint(d, part1, pos, 1), xz_result_need_more);
  pos = 0;
  EXPECT_EQ(xz_read_varint(d, part2, pos, 1), xz_result_stream_end);
  EXPECT_EQ(d.varint_value, 0x101u);
}

TEST(XzStream, ShortOrForeignInput) {
  TestArena arena;
  const Bytes header = stream_header();
  // Every proper prefix of the 12-byte header, from none to 11 bytes.
  for (size_t n = 0; n < 12; ++n) {
    const Bytes s(header.begin(), header.begin() + n);
    xz_io_buffers b{};
    EXPECT_EQ(decode(s, 16, &b), xz_result_corrupt) << n;
    EXPECT_EQ(b.input_pos, 0u);
  }
  // An empty input need not have an address (an empty file read into a
  // vector): nothing may be read or copied from it.
  uint8_t out[16];
  xz_io_buffers b{};
  EXPECT_EQ(decode_stream(nullptr, 0, out, sizeof out, &b), xz_result_corrupt);
  EXPECT_EQ(b.input_pos, 0u);
  const UnpackResult r = unpack(nullptr, 0, out, sizeof out);
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(r.message, "XZ-compressed data is corrupt");

  Bytes s = stream_header();
  // The header's CRC32 covers only the two flag bytes, so it still matches here and the magic
  // alone is wrong. Twelve zero bytes have a wrong CRC32 too, yet the magic is what must be
  // reported.
  s[0] = 0xFE;
  EXPECT_EQ(decode(s), xz_result_bad_magic);
  EXPECT_EQ(decode(Bytes(12, 0x00)), xz_result_bad_magic);
}

TEST(XzStream, StreamFlags) {
  TestArena arena;
  EXPECT_EQ(decode(stream_header(0x00, 0x04)), xz_result_unsupported_options);  // CRC64
  EXPECT_EQ(decode(stream_header(0x00, 0x0A)), xz_result_unsupported_options);  // SHA-256
  // stream_header computes the CRC32 over whatever flags it is given, so this refusal comes from
  // the flag value and not from a mismatch.
  EXPECT_EQ(decode(stream_header(0x01, 0x01)), xz_result_unsupported_options);
  Bytes wrong_crc = stream_header(0x00, 0x04);
  // Byte 8 is the lowest byte of the stored CRC32. The flags still name an unsupported check, so
  // the result shows which test comes first.
  wrong_crc[8] ^= 1;
  EXPECT_EQ(decode(wrong_crc), xz_result_corrupt);  // the CRC32 is compared first
}

TEST(XzStream, SmallestStreamAndTrailingBytes) {
  TestArena arena;
  Bytes s = make_stream({});
  // 12 bytes of header, 8 of Index (indicator, zero records, 2 padding bytes, CRC32) and 12 of
  // footer.
  ASSERT_EQ(s.size(), 32u);
  xz_io_buffers b{};
  EXPECT_EQ(decode(s, 0, &b), xz_result_stream_end);
  EXPECT_EQ(b.input_pos, 32u);
  EXPECT_EQ(b.output_pos, 0u);
  // Bytes behind the footer are left alone: decoding still succeeds and the input position stays
  // at 32.
  s.insert(s.end(), {0xfc, 0x42, 0x49, 0x01});
  EXPECT_EQ(decode(s, 0, &b), xz_result_stream_end);
  EXPECT_EQ(b.input_pos, 32u);
  Bytes none = make_stream({}, 0x00);
  EXPECT_EQ(decode(none, 0), xz_result_stream_end);
}

TEST(XzStream, BlockHeaderFields) {
  TestArena arena;
  const Bytes data = text_data(300, 61);
  const Bytes chunks = lzma2_uncompressed(data);
  // The Index record is computed from the actual header length, so every header variant gets a
  // matching Index and only the header itself can cause a refusal.
  auto with_header = [&](const Bytes& header) { return make_stream({{header, chunks, data}}); };
  struct Case {
    const char* name;
    Bytes header;
    xz_result result;
  };
  // The header CRC32 is right in all of these. In the two cut-short cases bit 0x40 announces a
  // Compressed Size, so 0x05 is read as that size and the filter ID is the last byte before the
  // CRC32.
  const Case cases[] = {
      {"plain", lzma2_block_header(), xz_result_stream_end},
      {"dictionary byte 39", lzma2_block_header(39), xz_result_stream_end},
      {"dictionary byte 40", lzma2_block_header(40), xz_result_unsupported_options},
      {"dictionary byte reserved bit", lzma2_block_header(0x40), xz_result_unsupported_options},
      {"no room for the dictionary byte", block_header({0x00, 0x21, 0x01}, 8), xz_result_corrupt},
      {"ARM field cut short", block_header({0x41, 0x05, 0x07}, 8), xz_result_unsupported_options},
      {"LZMA2 field cut short", block_header({0x40, 0x05, 0x21}, 8), xz_result_corrupt},
      {"delta filter", block_header({0x00, 0x03, 0x01, 0x00}), xz_result_unsupported_options},
      {"x86 filter", block_header({0x01, 0x04, 0x00, 0x21, 0x01, 0x00}), xz_result_unsupported_options},
      {"LZMA2 first of two", block_header({0x01, 0x21, 0x01, 0x00, 0x21, 0x01, 0x00}),
       xz_result_unsupported_options},
      {"ARM filter with properties", block_header({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x00}),
       xz_result_unsupported_options},
      {"LZMA2 with two property bytes", block_header({0x00, 0x21, 0x02, 0x00, 0x00}),
       xz_result_unsupported_options},
      {"three filters", block_header({0x02, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, 0x00}),
       xz_result_unsupported_options},
      {"reserved flag bit", block_header({0x20, 0x21, 0x01, 0x00}), xz_result_unsupported_options},
      {"non-zero header padding", block_header({0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01}, 12),
       xz_result_unsupported_options},
      {"longer header, zero padding", block_header({0x00, 0x21, 0x01, 0x00}, 64), xz_result_stream_end},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(with_header(c.header)), c.result) << c.name;

  Bytes bad_crc = with_header(lzma2_block_header());
  // The block starts at 12 and its bytes 5 to 7 are header padding. Non-zero padding with a right
  // CRC32 is unsupported_options, so corrupt here means that the CRC32 is compared before the
  // padding is looked at.
  bad_crc[12 + 5] ^= 0x80;
  EXPECT_EQ(decode(bad_crc), xz_result_corrupt);
}

TEST(XzStream, DeclaredSizesMustMatchTheBlock) {
  TestArena arena;
  const Bytes data = text_data(200, 62);
  const Bytes chunks = lzma2_uncompressed(data);
  // 200 bytes fit one chunk: 3 bytes of chunk header, the data and the end byte make c = 204.
  const uint64_t c = chunks.size(), u = data.size();
  struct Case {
    uint64_t compressed;   // 0: absent
    uint64_t uncompressed;
    xz_result result;
  };
  const Case cases[] = {
      {c, u, xz_result_stream_end}, {c, 0, xz_result_stream_end}, {0, u, xz_result_stream_end},
      {c - 1, u, xz_result_corrupt}, {c + 1, u, xz_result_corrupt},
      {c, u - 1, xz_result_corrupt}, {c, u + 1, xz_result_corrupt},
  };
  for (const Case& k : cases) {
    // The flag bits must agree with the sizes appended below, compressed size first. With both
    // present the fields are C0, CC 01 (204), C8 01 (200) and then the LZMA2 filter.
    Bytes fields = {static_cast<uint8_t>((k.compressed ? 0x40 : 0) | (k.uncompressed ? 0x80 : 0))};
    if (k.compressed) append_varint(fields, k.compressed);
    if (k.uncompressed) append_varint(fields, k.uncompressed);
    fields.insert(fields.end(), {0x21, 0x01, 0x00});
    xz_io_buffers b{};
    // The Index is built from the true sizes, so only the header's claim is wrong.
    EXPECT_EQ(decode(make_stream({{block_header(fields), chunks, data}}), 4096, &b), k.result)
        << k.compressed << " " << k.uncompressed;
    if (k.result != xz_result_stream_end) {
      // A failed call reports both positions as zero, even if part of the block was decoded before
      // the mismatch showed.
      EXPECT_EQ(b.input_pos + b.output_pos, 0u);
    }
  }
}

TEST(XzStream, PaddingIndexAndFooter) {
  TestArena arena;
  const Bytes data = text_data(201, 63);  // 205 bytes of chunks: 3 padding bytes
  const TestBlock block{lzma2_block_header(), lzma2_uncompressed(data), data};
  const Bytes good = make_stream({block});
  // The spoiled copies below prove something only if the untouched stream decodes.
  ASSERT_EQ(decode(good), xz_result_stream_end);
  // 12 + 12 + 205 = 229 is the first padding byte. Three padding bytes and the 4-byte check put
  // the Index at 236, and the footer is the last 12 bytes.
  const size_t padding = 12 + block.header.size() + block.data.size();
  const size_t index = padding + 3 + 4;
  const size_t footer = good.size() - 12;

  auto changed = [&](size_t pos, uint8_t value) {
    Bytes s = good;
    s[pos] = value;
    return s;
  };
  EXPECT_EQ(decode(changed(padding, 0x01)), xz_result_corrupt) << "Block Padding";
  EXPECT_EQ(decode(changed(index + 1, 0x02)), xz_result_corrupt) << "Number of Records";
  EXPECT_EQ(decode(changed(footer + 11, 0x59)), xz_result_corrupt) << "footer magic";

  // A footer that disagrees with the Index or the header, with a right CRC.
  auto with_footer = [&](uint32_t backward, uint8_t check) {
    Bytes s(good.begin(), good.end() - 12);
    const Bytes f = stream_footer(backward, check);
    s.insert(s.end(), f.begin(), f.end());
    return s;
  };
  // The lowest byte of Backward Size is enough here: the Index is 12 bytes, stored as 12 / 4 - 1 =
  // 2.
  const uint32_t backward = good[footer + 4];
  // The rebuilt footer with unchanged values must pass, so that the two refusals after it come
  // from the changed field.
  EXPECT_EQ(decode(with_footer(backward, 0x01)), xz_result_stream_end);
  EXPECT_EQ(decode(with_footer(backward + 1, 0x01)), xz_result_corrupt);
  EXPECT_EQ(decode(with_footer(backward, 0x00)), xz_result_corrupt);

  // An Unpadded Size that differs from the block's is found where the
  // digests are compared.
  std::vector<std::pair<uint64_t, uint64_t>> records = {
      {block.header.size() + block.data.size() + 4 + 1, data.size()}};
  // Keeps everything up to the block's check. The new tail has right CRCs and differs only in the
  // record, 222 instead of 221.
  Bytes wrong_record(good.begin(), good.begin() + index);
  const Bytes tail = index_and_footer(records);
  wrong_record.insert(wrong_record.end(), tail.begin(), tail.end());
  EXPECT_EQ(decode(wrong_record), xz_result_corrupt);
}

TEST(XzStream, SeveralBlocksAndNoCheck) {
  TestArena arena;
  // 70000 bytes take two chunks, 65536 + 4464, and 7 bytes of framing make 70007, so this block
  // needs one padding byte. The first block's 104 bytes need none.
  const Bytes a = text_data(100, 64), b = random_data(70000, 65);
  const std::vector<TestBlock> blocks = {{lzma2_block_header(), lzma2_uncompressed(a), a},
                                         {lzma2_block_header(1), lzma2_uncompressed(b), b}};
  for (uint8_t check : {0x00, 0x01}) {
    GuardedBuffer out(a.size() + b.size());
    const Bytes s = make_stream(blocks, check);
    GuardedBuffer in(s);
    xz_io_buffers buffers{};
    EXPECT_EQ(decode_stream(in.data(), static_cast<uint32_t>(s.size()), out.data(),
                            static_cast<uint32_t>(a.size() + b.size()), &buffers),
              xz_result_stream_end);
    EXPECT_EQ(buffers.output_pos, a.size() + b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.data()));
    // The second block's output must follow the first without a gap.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.data() + a.size()));
  }
}

// Input left over while the output is full: no progress, not corrupt.
TEST(XzStream, NoProgressWhenTheRoomIsFull) {
  TestArena arena;
  const Bytes data = text_data(500, 66);
  const Bytes s = make_stream({{lzma2_block_header(), lzma2_uncompressed(data), data}});
  xz_io_buffers b{};
  // The single chunk holds 500 bytes, one more than the room.
  EXPECT_EQ(decode(s, 499, &b), xz_result_no_progress);
  EXPECT_EQ(b.output_pos, 0u);
  EXPECT_EQ(b.input_pos, 0u);
}

}  // namespace
}  // namespace xz_test
