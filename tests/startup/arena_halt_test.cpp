// The arena's counting and bounds, and the halt's frame of texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/startup/halt_capture.h"
#include "startup/startup.h"

namespace {

// The arena's state is a handful of program-wide globals, so each test depends on the reset in
// SetUp and calls it again when it needs a second fresh arena.
class Arena : public ::testing::Test {
 protected:
  // A fake address range: the arena only does arithmetic on it.
  static constexpr uintptr_t kStart = 0x40100000;
  static constexpr uintptr_t kEnd = kStart + ARENA_SIZE;

  void SetUp() override { reset(kStart, kEnd); }
  static void reset(uintptr_t start, uintptr_t end) {
    arena_start = start;
    arena_end = end;
    // Zero stands for "nothing handed out yet": the first request then takes its position from
    // arena_start.
    arena_next = 0;
    arena_live_count = 0;
  }
  // Addresses are compared as integers, with 0 for a failed request; nothing here may dereference
  // them.
  static uintptr_t alloc(int32_t size) { return reinterpret_cast<uintptr_t>(arena_alloc(size)); }
};

TEST_F(Arena, FirstBlockIsTheStartRoundedUpToFour) {
  // Offsets 1, 2 and 3 all round up to kStart + 4; only an aligned start is used as it is.
  for (uintptr_t offset : {0u, 1u, 2u, 3u}) {
    reset(kStart + offset, kEnd);
    EXPECT_EQ(alloc(8), kStart + (offset == 0 ? 0 : 4)) << offset;
  }
}

TEST_F(Arena, DecoderBlocksLieBackToBackAndReleaseEmptiesTheArena) {
  EXPECT_EQ(alloc(1208), kStart);
  EXPECT_EQ(alloc(56), kStart + 1208);
  // 1208 + 56 = 1264, and 1264 + 28456 = 29720; all three sizes are multiples of four, so no
  // padding shows.
  EXPECT_EQ(alloc(28456), kStart + 1264);
  EXPECT_EQ(arena_next, kStart + 29720);
  EXPECT_EQ(arena_live_count, 3);
  // Null will do as the argument, since the live count alone decides when the space comes back.
  arena_release(nullptr);
  EXPECT_EQ(arena_next, kStart + 29720) << "2 live blocks: nothing is reused";
  arena_release(nullptr);
  EXPECT_EQ(arena_next, kStart + 29720);
  arena_release(nullptr);
  EXPECT_EQ(arena_live_count, 0);
  EXPECT_EQ(arena_next, kStart) << "the start value, not 0";
}

TEST_F(Arena, LastByteIsNeverHandedOut) {
  EXPECT_EQ(alloc(ARENA_SIZE), 0u) << "ending exactly at arena_end fails";
  // The failed request has already moved arena_next, so the second half needs a fresh arena.
  reset(kStart, kEnd);
  EXPECT_EQ(alloc(ARENA_SIZE - 1), kStart) << "one byte smaller fits";
  EXPECT_EQ(arena_live_count, 1);
}

TEST_F(Arena, ZeroSizedBlockCountsAndSharesItsAddress) {
  EXPECT_EQ(alloc(0), kStart);
  EXPECT_EQ(arena_live_count, 1);
  EXPECT_EQ(arena_next, kStart);
  EXPECT_EQ(alloc(4), kStart);
}

// A negative size is refused before arena_next moves, unlike one that is too large.
TEST_F(Arena, NegativeSizeChangesNothing) {
  ASSERT_EQ(alloc(16), kStart);
  EXPECT_EQ(alloc(-1), 0u);
  EXPECT_EQ(alloc(INT32_MIN), 0u);
  EXPECT_EQ(arena_next, kStart + 16);
  EXPECT_EQ(arena_live_count, 1);
}

TEST_F(Arena, FailedRequestExhaustsUntilTheLastRelease) {
  ASSERT_EQ(alloc(100), kStart);
  EXPECT_EQ(alloc(0x20000), 0u);
  EXPECT_EQ(arena_next, kStart + 100 + 0x20000) << "advanced before the bound test";
  EXPECT_EQ(arena_live_count, 1);
  EXPECT_EQ(alloc(4), 0u) << "every later request fails too";
  // The failed request was not counted, so this single release takes the count from 1 to 0 and
  // rewinds.
  arena_release(nullptr);
  EXPECT_EQ(arena_next, kStart);
  EXPECT_EQ(alloc(4), kStart);
}

TEST_F(Arena, ZeroEndTurnsTheBoundOff) {
  reset(kStart, 0);
  // The block would end at 0xc00fffff, which still fits in 32 bits, so no wrap-around is involved.
  EXPECT_EQ(alloc(0x7fffffff), kStart);
}

struct HaltCase {
  const char* name;
  void (*call)();
  const char* message;
};

class Halt : public ::testing::TestWithParam<HaltCase> {};

TEST_P(Halt, WritesTheFrameInOrderAndNeverReturns) {
  // Must exist before the call: it clears the recorded texts and installs the hook that throws.
  HaltCapture capture;
  EXPECT_THROW(GetParam().call(), HaltCaught);
  const std::vector<std::string> expected = {"\n\n", GetParam().message, "\n\n -- System halted"};
  EXPECT_EQ(capture.writes(), expected);
}

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, Halt,
    ::testing::Values(
        HaltCase{"message", [] { halt_with_message("XZ-compressed data is corrupt"); },
                 "XZ-compressed data is corrupt"},
        HaltCase{"division", [] { halt_on_division_by_zero(); }, "Attempting division by 0!"},
        HaltCase{"stack", [] { halt_on_stack_corruption(); },
                 "stack-protector: Kernel stack is corrupted\n"},
        HaltCase{"overflow", [] { halt_on_buffer_overflow("strnlen"); },
                 "detected buffer overflow"},
        HaltCase{"overflow_any_name", [] { halt_on_buffer_overflow(nullptr); },
                 "detected buffer overflow"}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return info.param.name; });

}  // namespace
