// The LZMA2 chunk reader and the symbol decoder's stopping rules, on chunks
// made by the xz tool (raw LZMA2) and edited one field at a time.
#include <gtest/gtest.h>

#include <memory>

#include "tests/xz/xz_stream_builder.h"
#include "xz/lzma.h"
#include "xz/lzma2.h"

namespace xz_test {
namespace {

using namespace xz;

// Raw LZMA2 data (chunks and the end byte) from the xz tool.
Bytes raw_lzma2(const Bytes& data, const std::string& options = "preset=6") {
  return xz_compress("--format=raw --lzma2=" + options, data);
}

// The first chunk of raw LZMA2 data that begins with an LZMA chunk 0xe0.
struct LzmaChunk {
  Bytes sizes;  // the four size bytes
  uint8_t props;
  Bytes packed;
};

LzmaChunk first_chunk(const Bytes& raw) {
  EXPECT_GE(raw[0], 0xe0);
  const size_t packed = ((raw[3] << 8) | raw[4]) + 1u;
  return {Bytes(raw.begin() + 1, raw.begin() + 5), raw[5],
          Bytes(raw.begin() + 6, raw.begin() + 6 + packed)};
}

Bytes chunk_bytes(uint8_t control, const LzmaChunk& c, bool with_props) {
  Bytes out = {control};
  out.insert(out.end(), c.sizes.begin(), c.sizes.end());
  if (with_props) out.push_back(c.props);
  out.insert(out.end(), c.packed.begin(), c.packed.end());
  return out;
}

// Decodes LZMA2 data as a block of a stream without a check.
xz_result decode_block(const Bytes& lzma2, const Bytes& expected, Bytes* out = nullptr) {
  TestArena arena;
  const Bytes s = make_stream({{lzma2_block_header(0x10), lzma2, expected}}, 0x00);
  GuardedBuffer in(s);
  GuardedBuffer output(expected.size());
  const xz_result r = decode_stream(in.data(), static_cast<uint32_t>(s.size()), output.data(),
                                    static_cast<uint32_t>(expected.size()));
  if (out != nullptr) out->assign(output.data(), output.data() + expected.size());
  return r;
}

class XzLzma2 : public testing::Test {
 protected:
  void SetUp() override {
    data_ = text_data(3000, 71);
    raw_ = raw_lzma2(data_);
    ASSERT_GE(raw_.size(), 7u);
    chunk_ = first_chunk(raw_);
    ASSERT_EQ(6 + chunk_.packed.size() + 1, raw_.size()) << "expected one LZMA chunk";
  }
  Bytes data_, raw_;
  LzmaChunk chunk_;
};

TEST_F(XzLzma2, ControlBytesAndRestarts) {
  const Bytes end = {0x00};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Sixteen bytes ending in zero keep the chunk's positions and its first
  // literal's context as they would be after a restart.
  Bytes lead = text_data(15, 72);
  lead.push_back(0x00);
  Bytes lead_chunk = lzma2_uncompressed(lead);
  lead_chunk.pop_back();  // the end byte
  Bytes lead_then_data = lead;
  lead_then_data.insert(lead_then_data.end(), data_.begin(), data_.end());

  struct Case {
    const char* name;
    Bytes lzma2;
    const Bytes* expected;
    xz_result result;
  };
  const Bytes empty;
  const Case cases[] = {
      {"end byte only", end, &empty, xz_result_stream_end},
      {"xz's own chunk", raw_, &data_, xz_result_stream_end},
      {"first chunk 0x02", join({{0x02, 0x00, 0x00, 0x41}, end}), &empty, xz_result_corrupt},
      {"first chunk 0x80", join({chunk_bytes(0x80, chunk_, false), end}), &data_, xz_result_corrupt},
      {"first chunk 0xa0", join({chunk_bytes(0xa0, chunk_, false), end}), &data_, xz_result_corrupt},
      {"first chunk 0xc0", join({chunk_bytes(0xc0, chunk_, true), end}), &data_, xz_result_corrupt},
      {"control 0x03", join({{0x03, 0x00, 0x00, 0x41}, end}), &empty, xz_result_corrupt},
      {"control 0x7f", join({{0x7f, 0x00, 0x00, 0x41}, end}), &empty, xz_result_corrupt},
      {"0x01 then 0xa0", join({lead_chunk, chunk_bytes(0xa0, chunk_, false), end}), &lead_then_data,
       xz_result_corrupt},
      {"0x01 then 0xc0", join({lead_chunk, chunk_bytes(0xc0, chunk_, true), end}), &lead_then_data,
       xz_result_stream_end},
      {"0x01 then 0xe0", join({lead_chunk, chunk_bytes(0xe0, chunk_, true), end}), &lead_then_data,
       xz_result_stream_end},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(decode_block(c.lzma2, *c.expected, &out), c.result) << c.name;
    if (c.result == xz_result_stream_end) {
      EXPECT_TRUE(out == *c.expected) << c.name;
    }
  }
}

TEST_F(XzLzma2, PropertiesByte) {
  ASSERT_EQ(chunk_.props, 0x5d);  // lc 3, lp 0, pb 2
  for (uint8_t props : {224, 225, 255, 22, 41}) {  // lc+lp > 4, or above 224
    LzmaChunk c = chunk_;
    c.props = props;
    Bytes lzma2 = chunk_bytes(0xe0, c, true);
    lzma2.push_back(0x00);
    EXPECT_EQ(decode_block(lzma2, data_), xz_result_corrupt) << int(props);
  }
  // The accepted extremes, with chunks made for them.
  for (const char* options : {"lc=4,lp=0,pb=0", "lc=0,lp=4,pb=4", "lc=0,lp=0,pb=0"}) {
    const Bytes raw = raw_lzma2(data_, options);
    Bytes out;
    EXPECT_EQ(decode_block(raw, data_, &out), xz_result_stream_end) << options;
    EXPECT_TRUE(out == data_);
  }
}

TEST_F(XzLzma2, ChunkMustBeUsedUpExactly) {
  // Packed size 4: refused before any initialisation byte.
  EXPECT_EQ(decode_block({0xe0, 0x00, 0x00, 0x00, 0x03, 0x5d, 0, 0, 0, 0, 0x00}, Bytes(1)),
            xz_result_corrupt);
  // One packed byte left over when the chunk's output is complete.
  LzmaChunk longer = chunk_;
  const uint32_t packed = static_cast<uint32_t>(longer.packed.size()) + 1 - 1;
  longer.sizes[2] = static_cast<uint8_t>(packed >> 8);
  longer.sizes[3] = static_cast<uint8_t>(packed);
  longer.packed.push_back(0x00);
  Bytes lzma2 = chunk_bytes(0xe0, longer, true);
  lzma2.push_back(0x00);
  EXPECT_EQ(decode_block(lzma2, data_), xz_result_corrupt);
  // One more unpacked byte announced than the data holds.
  LzmaChunk bigger = chunk_;
  const uint32_t unpacked = ((bigger.sizes[0] << 8) | bigger.sizes[1]) + 1;
  bigger.sizes[0] = static_cast<uint8_t>(unpacked >> 8);
  bigger.sizes[1] = static_cast<uint8_t>(unpacked);
  Bytes more = chunk_bytes(0xe0, bigger, true);
  more.push_back(0x00);
  Bytes one_more = data_;
  one_more.push_back(0);
  EXPECT_EQ(decode_block(more, one_more), xz_result_corrupt);
}

// lzma2_decode_chunks on its own, with the input ending at a guard page.
struct Lzma2Run {
  std::unique_ptr<lzma2_state> state{new lzma2_state()};
  xz_io_buffers buffers{};
  xz_result run(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t room) {
    lzma2_reset(*state, 1u << 20);
    buffers = {in, 0, in_size, out, 0, room};
    return lzma2_decode_chunks(*state, buffers);
  }
};

TEST_F(XzLzma2, LargestSizeFields) {
  const Bytes header = {0xff, 0xff, 0xff, 0xff, 0xff, 0x5d};
  GuardedBuffer in(header);
  GuardedBuffer out(16);
  Lzma2Run r;
  EXPECT_EQ(r.run(in.data(), 6, out.data(), 16), xz_result_need_more);
  EXPECT_EQ(r.state->unpacked_left, 2u << 20);
  EXPECT_EQ(r.state->packed_left, 65536u);
  EXPECT_EQ(r.state->chunk_state, 6u);
}

// The end of a chunk's packed data goes through the input tail; the bytes
// after the last one given are never read.
TEST_F(XzLzma2, InputEndingInsideOrRightAfterAChunk) {
  const uint32_t chunk_end = static_cast<uint32_t>(raw_.size() - 1);
  for (uint32_t cut = 0; cut <= chunk_end; ++cut) {
    GuardedBuffer in(Bytes(raw_.begin(), raw_.begin() + cut));
    GuardedBuffer out(data_.size());
    Lzma2Run r;
    ASSERT_EQ(r.run(in.data(), cut, out.data(), static_cast<uint32_t>(data_.size())),
              xz_result_need_more)
        << cut;
    ASSERT_LE(r.buffers.input_pos, cut);
    ASSERT_LE(r.state->input_tail_count, kSymbolReadMargin - 1);
    ASSERT_TRUE(std::equal(out.data(), out.data() + r.buffers.output_pos, data_.begin()));
    if (cut == chunk_end) {
      // Decoded to its end from the zero-filled tail; only the control
      // byte of the next chunk is missing.
      EXPECT_EQ(r.buffers.output_pos, data_.size());
      EXPECT_EQ(r.buffers.input_pos, cut);
      EXPECT_EQ(r.state->chunk_state, 0u);
    }
  }
}

TEST_F(XzLzma2, UncompressedChunkOverlappingItsDestination) {
  const Bytes payload = text_data(40, 73);
  const Bytes chunks = lzma2_uncompressed(payload);
  for (uint32_t shift : {1u, 3u, 17u}) {
    Bytes buffer(shift + chunks.size() + 8, 0xcc);
    std::copy(chunks.begin(), chunks.end(), buffer.begin() + shift);
    Lzma2Run r;
    // Output at the start of the buffer, input `shift` bytes into it.
    EXPECT_EQ(r.run(buffer.data() + shift, static_cast<uint32_t>(chunks.size()), buffer.data(),
                    static_cast<uint32_t>(payload.size())),
              xz_result_stream_end);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin())) << shift;
  }
}

// The symbol decoder with a model fresh from its reset.
struct SymbolRun {
  std::unique_ptr<lzma_model> model{new lzma_model()};
  range_decoder rc{};
  lzma_dictionary dict{};
  Bytes window = Bytes(64, 0);
  GuardedBuffer source{Bytes(kSymbolReadMargin, 0xff)};

  SymbolRun(uint32_t code, uint32_t limit) {
    lzma_reset_state(*model, rc);
    model->lc = 3;
    model->pb_mask = 3;
    rc.code = code;
    rc.init_left = 0;
    rc.source = source.data();
    rc.source_pos = 0;
    rc.source_limit = 0;
    dict = {window.data(), 0, 0, limit, static_cast<uint32_t>(window.size()), 1u << 20};
  }
};

TEST(XzLzmaSymbols, FirstSymbolAfterARestartMustBeALiteral) {
  // code 0xffffffff: every bit decodes as 1, so the first symbol is a
  // repeated match, whose distance reaches before the first byte.
  SymbolRun match(0xffffffff, 8);
  EXPECT_FALSE(lzma_decode_symbols(match.rc, match.dict, *match.model));
  EXPECT_EQ(match.dict.pos, 0u);
  // code 0: every bit is 0, so literals of value 0 come until the source
  // limit is passed.
  SymbolRun literal(0, 8);
  EXPECT_TRUE(lzma_decode_symbols(literal.rc, literal.dict, *literal.model));
  EXPECT_GE(literal.dict.pos, 1u);
  EXPECT_EQ(literal.window[0], 0);
}

TEST(XzLzmaSymbols, AtTheLimitOnlyNormalises) {
  SymbolRun r(0x1234, 0);
  r.rc.range = 0x00ffffff;
  EXPECT_TRUE(lzma_decode_symbols(r.rc, r.dict, *r.model));
  EXPECT_EQ(r.rc.range, 0xffffff00u);
  EXPECT_EQ(r.rc.code, 0x1234ffu);
  EXPECT_EQ(r.rc.source_pos, 1u);
  EXPECT_EQ(r.dict.pos, 0u);
}


// A range encoder, the counterpart of the decoder's arithmetic, to make the
// costliest symbol there is.
struct RangeEncoder {
  uint64_t low = 0;
  uint32_t range = 0xffffffff;
  uint8_t cache = 0;
  uint64_t cache_size = 1;
  Bytes out;

  void shift_low() {
    if (static_cast<uint32_t>(low) < 0xff000000u || (low >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low >> 32);
      uint8_t byte = cache;
      do {
        out.push_back(static_cast<uint8_t>(byte + carry));
        byte = 0xff;
      } while (--cache_size != 0);
      cache = static_cast<uint8_t>(low >> 24);
    }
    ++cache_size;
    low = (low & 0x00ffffff) << 8;
  }
  void normalize() {
    while (range < (1u << 24)) {
      range <<= 8;
      shift_low();
    }
  }
  void bit(uint16_t prob, uint32_t b) {
    const uint32_t bound = (range >> 11) * prob;
    if (b == 0) {
      range = bound;
    } else {
      low += bound;
      range -= bound;
    }
    normalize();
  }
  void direct(uint32_t b) {
    range >>= 1;
    if (b) low += range;
    normalize();
  }
  void flush() {
    for (int i = 0; i < 5; ++i) shift_low();
  }
};

// The symbol that reads the most input: a new match with the longest
// length and distance codes (22 probability bits, 26 direct bits), every
// probability bit the unlikely outcome of an extreme probability, right
// after a literal whose bits shrank the range the same way.  Decoding it
// from the source limit must stay inside the 21-byte margin: the source
// ends at an inaccessible page right after it.
TEST(XzLzmaSymbols, CostliestSymbolStaysInsideTheReadMargin) {
  using namespace lzma_probs;
  constexpr uint16_t kLow = 31, kHigh = 2017;  // the extremes the update rule reaches
  std::unique_ptr<lzma_model> model(new lzma_model());
  range_decoder unused{};
  lzma_reset_state(*model, unused);
  model->lc = 3;
  model->pb_mask = 3;
  for (auto& p : model->probs) p = kLow;  // a 0 bit is the unlikely one
  uint16_t* probs = model->probs;
  probs[is_match + 1] = kHigh;                    // match at position 1: 1 unlikely
  probs[len_probs] = probs[len_probs + 1] = kHigh;  // choice, choice2: 1 unlikely
  for (uint32_t m = 1; m < 64; m = 2 * m + 1) probs[pos_slot + 3 * 64 + m] = kHigh;  // slot 63
  const std::unique_ptr<lzma_model> initial(new lzma_model(*model));

  RangeEncoder e;
  e.bit(probs[is_match + 0], 0);  // literal 0x00 at position 0
  for (uint32_t m = 1; m < 256; m <<= 1) e.bit(probs[literal_probs + m], 0);
  e.bit(probs[is_match + 1], 1);
  e.bit(probs[is_rep + 0], 0);
  e.bit(probs[len_probs], 1);
  e.bit(probs[len_probs + 1], 1);
  for (uint32_t m = 1; m < 256; m <<= 1) e.bit(probs[len_probs + 2 + 256 + m], 0);
  for (uint32_t m = 1; m < 64; m = 2 * m + 1) e.bit(probs[pos_slot + 3 * 64 + m], 1);
  for (int i = 0; i < 26; ++i) e.direct(i & 1);
  for (uint32_t m = 1; m < 16; m <<= 1) e.bit(probs[align + m], 0);
  e.flush();
  ASSERT_GT(e.out.size(), 5u);

  auto run = [&](const uint8_t* source, uint32_t limit, uint32_t dict_limit, bool* ok) {
    *model = *initial;
    range_decoder rc{0xffffffff, 0, 0, source, 0, limit};
    for (int i = 1; i < 5; ++i) rc.code = (rc.code << 8) | e.out[i];
    Bytes window(64, 0xcc);
    lzma_dictionary dict{window.data(), 0, 0, dict_limit, 64, 1u << 20};
    *ok = lzma_decode_symbols(rc, dict, *model);
    EXPECT_EQ(window[0], 0x00);
    return rc.source_pos;
  };
  // Where the match begins: after the literal (and the normalisation that
  // ends a call, which the match would have done first).
  const Bytes body(e.out.begin() + 5, e.out.end());
  Bytes padded = body;
  padded.resize(body.size() + 64, 0);
  bool ok = false;
  const uint32_t start = run(padded.data(), 64, 1, &ok);
  ASSERT_TRUE(ok);

  // The real run: the source holds exactly the margin from `start` on.
  Bytes window_bytes(padded.begin(), padded.begin() + start + kSymbolReadMargin);
  GuardedBuffer source(window_bytes);
  const uint32_t end = run(source.data(), start, 64, &ok);
  EXPECT_FALSE(ok) << "a distance of 3 GiB or more is refused";
  // The match reads 19 of the 21 bytes: the margin is not loose.
  EXPECT_GE(end - start, kSymbolReadMargin - 2);
  EXPECT_LE(end, start + kSymbolReadMargin);
}

}  // namespace
}  // namespace xz_test
