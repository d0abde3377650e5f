// Streams made by the xz tool across its settings, decoded byte-exact, or
// refused where they use a feature this decoder does not support.
#include <gtest/gtest.h>

#include <functional>

#include "tests/xz/xz_test_support.h"

namespace xz_test {
namespace {

// Runs the installed xz with one set of options per table row over generated data, then decodes
// the result into a buffer of exactly the input's size. Rows marked supported must give back the
// input with no message; the others must return -1 with exactly one message, whose text depends on
// the format. Either way the arena has to be empty at the end, so refusals are checked for
// leftover blocks too.
constexpr const char* kUnsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";

// `data` is a callable, so a row's input is built when its test runs and the static table itself
// stays small. `supported` picks which half of the test body applies.
struct MatrixCase {
  const char* name;
  std::function<Bytes()> data;
  const char* xz_args;
  bool supported;
};

// Two long-distance repeats: the first 256 KiB come back after about
// 1.3 MiB of other data.
Bytes long_distance_data() {
  // The copy of the head starts 512 + 768 = 1280 KiB after the original. An 8 MiB dictionary can
  // reach back that far, a 64 KiB one cannot, and the two LongDistance rows use one each.
  Bytes d = random_data(512 * 1024, 7);
  const Bytes filler = text_data(768 * 1024, 8);
  // The head is copied out first because inserting a vector's own range into itself is not
  // allowed: growth could move the storage under the iterators.
  const Bytes head(d.begin(), d.begin() + 256 * 1024);
  d.insert(d.end(), filler.begin(), filler.end());
  d.insert(d.end(), head.begin(), head.end());
  return d;
}

// Text and incompressible stretches in turn: LZMA and uncompressed chunks
// follow one another, with and without state resets.
Bytes mixed_data() {
  Bytes d;
  // Each round adds 110000 bytes, 440000 in all. The seeds differ per round (10 to 13 and 20 to
  // 23), so no stretch simply repeats an earlier one. An uncompressed LZMA2 chunk holds at most 64
  // KiB, so 70000 random bytes need more than one.
  for (uint32_t i = 0; i < 4; ++i) {
    const Bytes t = text_data(40000, 10 + i);
    const Bytes r = random_data(70000, 20 + i);
    d.insert(d.end(), t.begin(), t.end());
    d.insert(d.end(), r.begin(), r.end());
  }
  return d;
}

// Names become part of the test names, so they must be unique and purely alphanumeric. Lengths
// such as 300001 or 4 * 5000 + 3 leave 1 to 3 bytes after the last whole ARM instruction, a tail
// the filter has to pass through unchanged.
const MatrixCase kCases[] = {
    {"Lzma2Crc32", [] { return text_data(200000); }, "--check=crc32", true},
    {"Lzma2CheckNone", [] { return text_data(200000); }, "--check=none", true},
    {"ArmLzma2Crc32", [] { return arm_code_data(200000); }, "--check=crc32 --arm --lzma2=preset=6", true},
    {"ArmLzma2CheckNone", [] { return arm_code_data(200000); }, "--check=none --arm --lzma2=preset=6", true},
    // The image's own payload settings (from the payload step).
    {"ImagePayloadSettings", [] { return arm_code_data(300001); }, IMAGE_XZ_OPTIONS, true},
    {"ArmOddLength", [] { return arm_code_data(4 * 5000 + 3); }, "--check=crc32 --arm --lzma2", true},
    {"Dict4KiB", [] { return text_data(100000); }, "--check=crc32 --lzma2=dict=4KiB", true},
    {"Dict6KiBArm", [] { return arm_code_data(100000); }, "--check=crc32 --arm --lzma2=dict=6KiB", true},
    {"Dict32MiB", [] { return text_data(100000); }, "--check=crc32 --lzma2=dict=32MiB", true},
    {"Lc4Lp0Pb0", [] { return text_data(100000); }, "--check=crc32 --lzma2=lc=4,lp=0,pb=0", true},
    {"Lc0Lp4Pb4", [] { return arm_code_data(100000); }, "--check=crc32 --lzma2=lc=0,lp=4,pb=4", true},
    {"Lc0Lp0Pb0", [] { return text_data(100000); }, "--check=crc32 --lzma2=lc=0,lp=0,pb=0", true},
    {"Lc1Lp3Pb2", [] { return arm_code_data(100000); }, "--check=crc32 --arm --lzma2=lc=1,lp=3,pb=2", true},
    {"ModeFastPreset0", [] { return text_data(150000); }, "--check=crc32 --lzma2=preset=0,mode=fast", true},
    {"ModeFastNice273", [] { return arm_code_data(150000); },
     "--check=crc32 --lzma2=mode=fast,nice=273,mf=hc4", true},
    {"ModeNormalPreset9e", [] { return text_data(150000); }, "--check=crc32 -9e", true},
    {"ModeNormalBt2", [] { return arm_code_data(150000); }, "--check=crc32 --lzma2=mode=normal,mf=bt2,nice=8", true},
    {"Incompressible", [] { return random_data(300000); }, "--check=crc32", true},
    {"IncompressibleCheckNone", [] { return random_data(70000); }, "--check=none", true},
    {"MixedChunks", mixed_data, "--check=crc32", true},
    {"MixedChunksArm", mixed_data, "--check=crc32 --arm --lzma2", true},
    {"LongDistanceDict8MiB", long_distance_data, "--check=crc32 --lzma2=preset=6,dict=8MiB", true},
    {"LongDistanceDict64KiB", long_distance_data, "--check=crc32 --lzma2=dict=64KiB", true},
    {"SeveralBlocks", [] { return text_data(200000); }, "--check=crc32 --block-size=30000", true},
    {"SeveralBlocksArm", [] { return arm_code_data(200001); }, "--check=crc32 --arm --lzma2 --block-size=30000", true},
    {"SizesInHeadersT2", [] { return text_data(200000); }, "-T2 --check=crc32 --block-size=32KiB", true},
    {"SizesInHeadersT2Arm", [] { return arm_code_data(200002); },
     "-T2 --check=crc32 --arm --lzma2 --block-size=24KiB", true},
    {"SizesInHeadersT2CheckNone", [] { return mixed_data(); }, "-T2 --check=none --block-size=50000", true},
    {"EmptyInput", [] { return Bytes(); }, "--check=crc32", true},
    {"EmptyInputArm", [] { return Bytes(); }, "--check=crc32 --arm --lzma2", true},
    {"OneByte", [] { return Bytes{0x42}; }, "--check=crc32", true},
    {"ThreeBytesArm", [] { return Bytes{0x00, 0x00, 0xEB}; }, "--check=crc32 --arm --lzma2", true},
    {"CheckCrc64", [] { return text_data(10000); }, "--check=crc64", false},
    {"CheckSha256", [] { return text_data(10000); }, "--check=sha256", false},
    {"X86Filter", [] { return arm_code_data(10000); }, "--check=crc32 --x86 --lzma2", false},
    {"DeltaFilter", [] { return text_data(10000); }, "--check=crc32 --delta=dist=4 --lzma2", false},
    {"ArmFilterStartOffset", [] { return arm_code_data(10000); }, "--check=crc32 --arm=start=16 --lzma2", false},
    {"LzmaAloneFormat", [] { return text_data(10000); }, "--format=lzma", false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MatrixCase. A failing row then prints its xz options instead of raw bytes.
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name << " (xz " << c.xz_args << ")"; }

class XzMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(XzMatrix, DecodesByteExactOrRefusesUnsupported) {
  const MatrixCase& c = GetParam();
  const Bytes data = c.data();
  const Bytes stream = xz_compress(c.xz_args, data);
  // Even empty input compresses to a header, an Index and a footer, so an empty stream means that
  // xz did not run properly.
  ASSERT_FALSE(stream.empty());
  // Must exist before the decoding call, since its constructor sets the arena globals the decoder
  // allocates from.
  TestArena arena;
  Bytes out;
  const UnpackResult r = unpack_guarded(stream, static_cast<uint32_t>(data.size()), &out);
  if (c.supported) {
    EXPECT_EQ(r.ret, 0) << r.message;
    EXPECT_EQ(r.messages, 0);
    EXPECT_TRUE(out == data) << "output differs from the input of xz";
  } else {
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.messages, 1);
    // A .lzma file lacks the .xz magic bytes, so it is turned away before any option is looked at
    // and gets a different message.
    const char* expected = std::string(c.xz_args) == "--format=lzma"
                               ? "Input is not in the XZ format (wrong magic bytes)"
                               : kUnsupported;
    EXPECT_EQ(r.message, expected);
  }
  EXPECT_TRUE(arena.empty());
}

INSTANTIATE_TEST_SUITE_P(Xz, XzMatrix, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace xz_test
