// The ARM branch filter: which groups it converts and how.
#include <gtest/gtest.h>

#include "tests/xz/xz_test_support.h"
#include "xz/branch_filter.h"

namespace xz_test {
namespace {

using namespace xz;

Bytes filtered(Bytes buf, uint32_t position = 0, uint32_t* covered = nullptr) {
  branch_filter_state f{};
  branch_filter_reset(f);
  f.position = position;
  const uint32_t n = arm_branch_filter_decode(f, buf.data(), static_cast<uint32_t>(buf.size()));
  if (covered != nullptr) *covered = n;
  return buf;
}

TEST(XzBranchFilter, ConvertsBlInstructionsOnly) {
  struct Case {
    Bytes in;
    uint32_t position;
    Bytes out;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0xEB}, 0, {0xFE, 0xFF, 0xFF, 0xEB}},  // a BL to itself
      {{0, 0, 0, 0, 0x00, 0x00, 0x00, 0xEB}, 0, {0, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xEB}},
      {{0x00, 0x00, 0x00, 0xEB}, 4, {0xFD, 0xFF, 0xFF, 0xEB}},  // block offset, not address
      {{0x12, 0x34, 0x56, 0xEA}, 0, {0x12, 0x34, 0x56, 0xEA}},  // B, not BL
      {{0x10, 0x00, 0x00, 0xEB}, 0x40, {0xFE, 0xFF, 0xFF, 0xEB}},
      {{0x00, 0x00, 0xEB}, 0, {0x00, 0x00, 0xEB}},  // fewer than 4 bytes
      // A tail of 1 to 3 bytes stays as decoded, 0xEB or not.
      {{0, 0, 0, 0xEB, 0, 0, 0xEB}, 0, {0xFE, 0xFF, 0xFF, 0xEB, 0, 0, 0xEB}},
  };
  for (const Case& c : cases) EXPECT_EQ(filtered(c.in, c.position), c.out);
}

TEST(XzBranchFilter, CoversWholeGroups) {
  for (uint32_t size : {0u, 3u, 4u, 7u, 8u, 4097u}) {
    uint32_t covered = 0;
    filtered(Bytes(size, 0), 0, &covered);
    EXPECT_EQ(covered, size & ~3u);
  }
}

// Groups are found at block offsets, wherever the block lies in memory.
TEST(XzBranchFilter, GroupsFollowBlockOffsetsNotAddresses) {
  Bytes buffer(1 + 8, 0);
  buffer[1 + 7] = 0xEB;
  branch_filter_state f{};
  branch_filter_reset(f);
  arm_branch_filter_decode(f, buffer.data() + 1, 8);
  EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.end()), (Bytes{0, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xEB}));
}

TEST(XzBranchFilter, ResetAndFlush) {
  branch_filter_state f{};
  f.position = 99;
  f.held_count = 5;
  f.single_call = 1;
  branch_filter_reset(f);
  EXPECT_EQ(f.filter_id, 7u);
  EXPECT_EQ(f.position, 0u);
  EXPECT_EQ(f.held_count + f.held_filtered, 0u);
  EXPECT_EQ(f.single_call, 1);

  // Filtered bytes leave the holding area up to the output room.
  f.held_filtered = 3;
  f.held_count = 5;
  for (uint8_t i = 0; i < 5; ++i) f.holding[i] = static_cast<uint8_t>(10 + i);
  uint8_t out[4] = {};
  xz_io_buffers b{nullptr, 0, 0, out, 2, 4};
  branch_filter_flush(f, b);
  EXPECT_EQ(b.output_pos, 4u);
  EXPECT_EQ(out[2], 10);
  EXPECT_EQ(out[3], 11);
  EXPECT_EQ(f.held_filtered, 1u);
  EXPECT_EQ(f.held_count, 3u);
  EXPECT_EQ(f.holding[0], 12);
}

}  // namespace
}  // namespace xz_test
