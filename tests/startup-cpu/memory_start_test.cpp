// memory_start_from_device_tree against device trees made by dtc from the
// fixtures in dts/, and against things that are not usable trees.
//
// The check takes the tree as a 32-bit address, so every tree is placed in
// memory below 2 GiB, and it ends right where a page without access begins:
// a read past the tree's end faults instead of passing unnoticed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/startup.h"

namespace {

std::vector<uint8_t> read_dtb(const std::string& name) {
  const std::string path = std::string(DTB_DIR) + "/" + name + ".dtb";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Bytes placed at a 32-bit address, directly in front of an inaccessible page.
class LowBuffer {
 public:
  explicit LowBuffer(const std::vector<uint8_t>& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (bytes.size() + page - 1) / page + 1;
    length_ = (data_pages + 1) * page;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (map == MAP_FAILED) {
      ADD_FAILURE() << "mmap below 2 GiB failed";
      return;
    }
    base_ = static_cast<uint8_t*>(map);
    uint8_t* guard = base_ + data_pages * page;
    EXPECT_EQ(0, mprotect(guard, page, PROT_NONE));
    data_ = guard - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~LowBuffer() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  LowBuffer(const LowBuffer&) = delete;
  LowBuffer& operator=(const LowBuffer&) = delete;

  uint32_t address() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_));
  }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

uint32_t check(const std::vector<uint8_t>& bytes, uint32_t provisional) {
  LowBuffer buffer(bytes);
  return memory_start_from_device_tree(provisional, buffer.address());
}

struct TreeCase {
  const char* dtb;
  uint32_t provisional;
  uint32_t expected;
  const char* why;
};

const TreeCase kTreeCases[] = {
    {"two_banks", 0x40000000, 0x40000000, "bank holds it, a lower bank comes first"},
    {"two_banks", 0x4ffff000, 0x4ffff000, "inside the bank, near its end"},
    {"two_banks", 0x50000000, 0x10000000, "bank ends exactly at it: lowest start"},
    {"two_banks", 0x10000000, 0x10000000, "bank starts exactly at it"},
    {"two_banks", 0x08000000, 0x10000000, "below every bank"},
    {"entries", 0x40000000, 0x00400000, "size-0 entry skipped, one above 2 MiB rounds up"},
    {"round_exact", 0x40000000, 0x00200000, "a multiple of 2 MiB stays"},
    {"round_zero", 0x40000000, 0x00000000, "a lowest start of 0 gives 0"},
    {"top_aligned", 0x40000000, 0xffe00000, "the last 2 MiB boundary stays"},
    {"top_wraps", 0x40000000, 0x40000000, "rounding would wrap to 0: provisional kept"},
    {"top_last_byte", 0x40000000, 0x40000000, "a start of 0xffffffff reads as no bank"},
    {"usable_memory", 0x40000000, 0x60000000, "usable memory wins over reg"},
    {"usable_too_short", 0x40000000, 0x20000000, "short usable memory hides reg"},
    {"cells64_4gib", 0xf8000000, 0xf8000000, "a 4 GiB bank from 0 holds every start"},
    {"cells64_4gib", 0x00000000, 0x00000000, "a 4 GiB bank from 0 holds 0"},
    {"cells64_high_start", 0x40000000, 0x30000000, "start above 4 GiB skipped"},
    {"ac2_sc1", 0x48000000, 0x48000000, "two address cells, one size cell: held"},
    {"ac2_sc1", 0x08000000, 0x40000000, "two address cells, one size cell: lowest"},
    {"ac1_sc2_high_size", 0xf8000000, 0xf8000000, "size past 4 GiB compared in 64 bits"},
    {"ac1_sc2_high_size", 0x40000000, 0x10000000, "below the big bank: the lower one"},
    {"size_cells_three", 0x40000000, 0x40000000, "three size cells are refused"},
    {"address_cells_zero", 0x40000000, 0x40000000, "zero address cells are refused"},
    {"address_cells_huge", 0x40000000, 0x40000000, "0xffffffff address cells are refused"},
    {"address_cells_3_bytes", 0x40000000, 0x20000000, "3-byte and absent counts are 1"},
    {"reg_trailing_cell", 0x40000000, 0x30000000, "remainder shorter than an entry ignored"},
    {"reg_too_short", 0x40000000, 0x40000000, "reg shorter than an entry"},
    {"not_memory", 0x40000000, 0x40000000, "device type compared exactly"},
    {"root_is_memory", 0x40000000, 0x20000000, "the root node is a memory node too"},
    {"nested_memory", 0x40000000, 0x50000000, "memory nodes at any depth"},
};

void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.dtb << " @0x" << std::hex << c.provisional;
}

class MemoryStartTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(MemoryStartTree, GivesTheExpectedRamStart) {
  const TreeCase& c = GetParam();
  const std::vector<uint8_t> dtb = read_dtb(c.dtb);
  ASSERT_FALSE(dtb.empty());
  EXPECT_EQ(c.expected, check(dtb, c.provisional))
      << c.dtb << " with provisional start 0x" << std::hex << c.provisional << ": "
      << c.why;
}

INSTANTIATE_TEST_SUITE_P(CpuDeviceTrees, MemoryStartTree, ::testing::ValuesIn(kTreeCases));

TEST(CpuMemoryStart, NoTreeKeepsTheProvisionalStart) {
  EXPECT_EQ(0x40000000u, memory_start_from_device_tree(0x40000000, 0));
}

TEST(CpuMemoryStart, BootDataThatIsNoTreeKeepsTheProvisionalStart) {
  // ATAGS-like boot data: a tag header, not a device tree.
  const std::vector<uint8_t> atags = {0x05, 0, 0, 0, 0x01, 0x00, 0x41, 0x54,
                                      0,    0, 0, 0, 0,    0,    0,    0};
  EXPECT_EQ(0x48000000u, check(atags, 0x48000000));
  // Four bytes, and nothing readable after them.
  EXPECT_EQ(0x48000000u, check({0xd0, 0x0d, 0xfe, 0xec}, 0x48000000));
}

TEST(CpuMemoryStart, BadMagicKeepsTheProvisionalStart) {
  std::vector<uint8_t> dtb = read_dtb("two_banks");
  ASSERT_EQ(0xd00dfeedu, be32_at(dtb, 0));
  ASSERT_EQ(0x10000000u, check(dtb, 0x08000000));  // the tree itself is good
  dtb[3] ^= 0x01;
  EXPECT_EQ(0x08000000u, check(dtb, 0x08000000));
}

TEST(CpuMemoryStart, MisalignedTreeKeepsTheProvisionalStart) {
  std::vector<uint8_t> bytes = read_dtb("two_banks");
  ASSERT_EQ(0u, bytes.size() % 8);
  ASSERT_EQ(0x10000000u, check(bytes, 0x08000000));  // 8-byte aligned: read
  bytes.resize(bytes.size() + 4);                       // now 4 bytes off
  EXPECT_EQ(0x08000000u, check(bytes, 0x08000000));
}

// A tree whose header says it ends in the middle of its structure block
// (and so before its strings): nothing past that end may be read, and no
// bank can be found.
TEST(CpuMemoryStart, TruncatedTreeKeepsTheProvisionalStart) {
  const std::vector<uint8_t> full = read_dtb("two_banks");
  const uint32_t struct_off = be32_at(full, 8);
  const uint32_t struct_size = be32_at(full, 36);
  ASSERT_EQ(full.size(), be32_at(full, 4));
  for (uint32_t keep : {uint32_t{40}, struct_off, struct_off + struct_size / 2,
                        struct_off + struct_size}) {
    keep &= ~7u;
    std::vector<uint8_t> cut(full.begin(), full.begin() + keep);
    put_be32(cut, 4, keep);
    EXPECT_EQ(0x08000000u, check(cut, 0x08000000)) << "cut at " << keep;
  }
}

// A structure block that turns bad after the first memory node: the walk
// stops there, and what it gathered decides.  In the whole tree the second
// bank holds the provisional start.
TEST(CpuMemoryStart, WalkErrorKeepsWhatWasGathered) {
  std::vector<uint8_t> dtb = read_dtb("two_banks");
  ASSERT_EQ(0x48000000u, check(dtb, 0x48000000));
  const std::string name = "memory@40000000";
  auto at = std::search(dtb.begin(), dtb.end(), name.begin(), name.end());
  ASSERT_NE(dtb.end(), at);
  const size_t token = static_cast<size_t>(at - dtb.begin()) - 4;
  ASSERT_EQ(1u, be32_at(dtb, token));  // the node's begin token
  put_be32(dtb, token, 0x0000000f);     // no such token
  EXPECT_EQ(0x10000000u, check(dtb, 0x48000000));
}

TEST(CpuMemoryStart, RootCellCountsDefaultToOne) {
  const std::vector<uint8_t> dtb = read_dtb("address_cells_3_bytes");
  LowBuffer buffer(dtb);
  const void* tree = reinterpret_cast<const void*>(uintptr_t{buffer.address()});
  EXPECT_EQ(1u, dt_root_u32_or_one(tree, "#address-cells"));  // 3 bytes long
  EXPECT_EQ(1u, dt_root_u32_or_one(tree, "#size-cells"));     // absent

  const std::vector<uint8_t> cells64 = read_dtb("cells64_4gib");
  LowBuffer buffer64(cells64);
  const void* tree64 = reinterpret_cast<const void*>(uintptr_t{buffer64.address()});
  EXPECT_EQ(2u, dt_root_u32_or_one(tree64, "#address-cells"));
  EXPECT_EQ(1u, dt_root_u32_or_one(tree64, "no-such-property"));
}

}  // namespace
