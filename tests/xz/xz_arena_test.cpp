// The decoder's use of the arena: the three blocks it takes, the peak, the
// arena empty again after every call, and each out-of-memory path.
#include <gtest/gtest.h>

#include "startup/startup.h"
#include "tests/xz/xz_test_support.h"
#include "xz/decoder.h"

namespace xz_test {
namespace {

constexpr const char* kNoMemory = "XZ decompressor ran out of memory";

Bytes sample_stream(Bytes* data) {
  *data = arm_code_data(20000, 41);
  return xz_compress("--check=crc32 --arm --lzma2", *data);
}

TEST(XzArena, BlocksLieBackToBackInCreationOrder) {
  TestArena arena;
  xz::xz_decoder* d = xz::xz_decoder_create(xz::kModeSingleCall, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d), arena.start());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d->branch_filter), arena.start() + xz::kDecoderBlockSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d->lzma2),
            arena.start() + xz::kDecoderBlockSize + xz::kBranchFilterBlockSize);
  EXPECT_EQ(arena_live_count, 3);
  EXPECT_EQ(arena_next, arena.start() + decoder_arena_bytes());
  EXPECT_EQ(d->branch_filter->single_call, 1);
  xz::xz_decoder_destroy(d);
  EXPECT_TRUE(arena.empty());
}

// The arena's last byte is never handed out, so the decoder's peak is
// exactly the three blocks when one byte more suffices and that byte less
// does not; the guard page behind the small arena shows that no state lies
// outside the blocks.
TEST(XzArena, PeakUseIsTheThreeBlocks) {
  Bytes data;
  const Bytes stream = sample_stream(&data);
  {
    TestArena arena(decoder_arena_bytes() + 1);
    Bytes out;
    const UnpackResult r = unpack_guarded(stream, static_cast<uint32_t>(data.size()), &out);
    EXPECT_EQ(r.ret, 0) << r.message;
    EXPECT_TRUE(out == data);
    EXPECT_TRUE(arena.empty());
  }
  {
    TestArena arena(decoder_arena_bytes());
    const UnpackResult r = unpack_guarded(stream, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.message, kNoMemory);
    EXPECT_TRUE(arena.empty());
  }
}

TEST(XzArena, EmptyAfterSuccessAndAfterEveryKindOfFailure) {
  Bytes data;
  Bytes stream = sample_stream(&data);
  const uint32_t room = static_cast<uint32_t>(data.size());
  struct Case {
    const char* name;
    Bytes input;
    uint32_t room;
    const char* message;
  };
  Bytes bad_magic = stream;
  bad_magic[0] ^= 1;
  Bytes bad_data = stream;
  bad_data[stream.size() / 2] ^= 0x55;
  Bytes crc64 = xz_compress("--check=crc64", data);
  const Case cases[] = {
      {"success", stream, room, nullptr},
      {"bad magic", bad_magic, room, "Input is not in the XZ format (wrong magic bytes)"},
      {"unsupported", crc64, room,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"corrupt", bad_data, room, "XZ-compressed data is corrupt"},
      {"truncated", Bytes(stream.begin(), stream.end() - 13), room, "XZ-compressed data is corrupt"},
      {"room too small", stream, room / 2, "XZ-compressed data is corrupt"},
  };
  TestArena arena;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnpackResult r = unpack_guarded(c.input, c.room);
    if (c.message == nullptr) {
      EXPECT_EQ(r.ret, 0) << r.message;
    } else {
      EXPECT_EQ(r.ret, -1);
      EXPECT_EQ(r.message, c.message);
    }
    EXPECT_TRUE(arena.empty());
  }
}

// Arena sizes that let the first k blocks through and stop the next one.
TEST(XzArena, EachOutOfMemoryPath) {
  Bytes data;
  const Bytes stream = sample_stream(&data);
  const uint32_t d = xz::kDecoderBlockSize, f = xz::kBranchFilterBlockSize;
  struct Case {
    const char* name;
    uint32_t arena_size;
    bool blocks_given_back;
  };
  const Case cases[] = {
      {"decoder block", d, false},
      {"branch filter block", d + f, true},
      {"lzma2 block", decoder_arena_bytes(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestArena arena(c.arena_size);
    const UnpackResult r = unpack_guarded(stream, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(r.message, kNoMemory);
    EXPECT_EQ(arena_live_count, 0);
    if (c.blocks_given_back) {
      EXPECT_EQ(arena_next, arena.start());
    } else {
      // Nothing was taken, so nothing resets the arena: it stays where the
      // failed request left it, and exhausted.
      EXPECT_EQ(arena_next, arena.start() + d);
      EXPECT_EQ(unpack_guarded(stream, static_cast<uint32_t>(data.size())).message, kNoMemory);
    }
  }
}

}  // namespace
}  // namespace xz_test
