// Kernel placement and the lowest-first page allocator.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "stub/boot/placement.h"
#include "tests/stub-boot/boot_test.h"

namespace {

using namespace stub;
using Range = std::pair<uint64_t, UINTN>;

// Lengths are in 4 KiB pages, so 0x100 pages make 1 MiB. The virtual start and the attributes stay
// zero.
EFI_MEMORY_DESCRIPTOR conventional(uint64_t start, uint64_t pages) {
  return {EfiConventionalMemory, start, 0, pages, 0};
}

// Fixture for the placement tests. Its hook decides which fixed-address requests fail, while the
// recorded allocations, frees and held ranges let each test check what the stub asked for and what
// it gave back.
class Placement : public boot_test::BootTest {
 protected:
  // Addresses that AllocateAddress refuses.
  std::vector<uint64_t> refused;
  Placement() {
    // The hook reads the list at call time through the captured this, so a test can change the
    // refused addresses between rows without installing the hook again.
    placed.refuse = [this](uint64_t address, UINTN) {
      for (uint64_t r : refused) {
        if (r == address) return EFI_OUT_OF_RESOURCES;
      }
      return EFI_SUCCESS;
    };
  }
  std::vector<uint64_t> attempts() const {
    std::vector<uint64_t> out;
    for (const auto& c : placed.allocations()) out.push_back(c.address);
    return out;
  }
};

// The kernel gets 0x2200 pages, of which 0x2000 (32 MiB) are kept and 0x200 (2 MiB) are slack for
// alignment. The base is a 2 MiB boundary chosen so that base + 0x3000 is not below the
// allocation; the image goes to base + 0x8000. From 0x80003000 the base can still be 0x80000000,
// but from 0x80004000 it has to move up to 0x80200000.
TEST_F(Placement, KernelBaseAndTheRegionKept) {
  struct Row {
    uint32_t alloc, base, reserve, image;
    // Head and tail add up to the 512 slack pages. For 0x80004000, 511 pages lie before 0x80203000
    // and 1 after the kept region. At 0x80003000 there is no head, and no empty free may be
    // recorded for it.
    std::vector<Range> freed;  // head (if any), then tail
    // True only where the base lies above the start of the allocation; a base equal to it or below
    // it prints no notice.
    bool announced;
  };
  const Row rows[] = {
      {0x80000000, 0x80000000, 0x80003000, 0x80008000, {{0x80000000, 3}, {0x82003000, 509}}, false},
      {0x80001000, 0x80000000, 0x80003000, 0x80008000, {{0x80001000, 2}, {0x82003000, 510}}, false},
      {0x80003000, 0x80000000, 0x80003000, 0x80008000, {{0x82003000, 512}}, false},
      {0x80004000, 0x80200000, 0x80203000, 0x80208000, {{0x80004000, 511}, {0x82203000, 1}}, true},
      {0x801ff000, 0x80200000, 0x80203000, 0x80208000, {{0x801ff000, 4}, {0x82203000, 508}}, true},
  };
  for (const Row& row : rows) {
    // The runtime area lies lower than the conventional one, so a search that ignored the memory
    // type would pick 0x40000000.
    fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, EFI_MEMORY_RUNTIME},
                       conventional(row.alloc, 0x10000)});
    fw.clear_console();
    log_level = LOG_LEVEL_DEBUG;
    // The frees accumulate over the rows, including the release at the end of each, so only
    // entries from this index on belong to the call under test.
    const size_t frees_before = placed.frees().size();
    // Starting from 1 shows that every output is written, above all the size, whose expected value
    // is 0.
    uint32_t image = 1, size = 1, reserve = 1, reserve_size = 1;
    ASSERT_EQ(place_kernel_image(&image, &size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(image, row.image);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(reserve, row.reserve);
    EXPECT_EQ(reserve_size, 0x2000000u);
    EXPECT_EQ(placed.allocations().back().address, row.alloc);
    EXPECT_EQ(placed.allocations().back().pages, 0x2200u);
    EXPECT_EQ(placed.allocations().back().memory_type, EfiLoaderData);
    std::vector<Range> freed;
    for (size_t i = frees_before; i < placed.frees().size(); ++i) {
      freed.emplace_back(placed.frees()[i].address, placed.frees()[i].pages);
    }
    EXPECT_EQ(freed, row.freed) << std::hex << row.alloc;
    // After head and tail are returned, the kept region must be the only range still held.
    EXPECT_EQ(placed.held(), (std::vector<Range>{{row.reserve, 0x2000}}));

    char line[160];
    std::string expected;
    if (row.announced) {
      snprintf(line, sizeof line, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n",
               row.alloc, row.base);
      expected += line;
    }
    // The debug line follows the notice, if there is one, and the whole console text is compared,
    // so order and wording both count.
    snprintf(line, sizeof line, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n",
             row.image, row.reserve);
    expected += line;
    EXPECT_EQ(console(), expected);
    EXPECT_EQ(fw.live_pool_blocks(), 0u) << "the map read is freed";
    // Gives the kept region back, so that the next row can allocate overlapping addresses and
    // again finds a single held range.
    fw.boot_services().FreePages(reserve, 0x2000);
  }
  EXPECT_EQ(placed.bad_frees(), 0u);
}

// 0x2100 pages would hold the 0x2000 that are kept, but not the 0x2200 requested with the slack.
// The search must therefore fail without attempting an allocation.
TEST_F(Placement, NoRoomForTheKernel) {
  fw.set_memory_map({conventional(0x80000000, 0x2100)});
  uint32_t image = 0, size = 0, reserve = 0, reserve_size = 0;
  EXPECT_EQ(place_kernel_image(&image, &size, &reserve, &reserve_size), EFI_NOT_FOUND);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
  EXPECT_TRUE(placed.allocations().empty());
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(Placement, LowestFirstAllocation) {
  struct Row {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    // Distance in bytes between descriptors in the map. Firmware may use more than the structure's
    // own 40 bytes, so the walk has to step by the reported size.
    UINTN stride;
    uint32_t size, align, min;
    std::vector<uint64_t> refused;
    EFI_STATUS status;
    uint32_t addr;
    // Addresses requested in order, refused ones included, which shows where the search went on
    // after a refusal.
    std::vector<uint64_t> attempts;
  };
  // Worked cases: the minimum 0x40123456 aligned to 0x10000 gives 0x40130000. With the minimum
  // 0x400f8000, an area ending at 0x40100000 has only 0x8000 bytes left, less than the 0x10000
  // needed. 0xff pages fall one short of 0x100000 bytes. An area from 0xfff00000 with 0x200 pages
  // crosses 4 GiB and is passed over, while one from 0xffe00000 ends exactly there and is
  // accepted.
  const Row rows[] = {
      {"first fit refused, a later one taken",
       {conventional(0x80000000, 0x1000), conventional(0x90000000, 0x1000)}, 40,
       0x100000, 0x1000, 0, {0x80000000}, EFI_SUCCESS, 0x90000000, {0x80000000, 0x90000000}},
      {"every fit refused: not found",
       {conventional(0x80000000, 0x1000), conventional(0x90000000, 0x1000)}, 40,
       0x100000, 0x1000, 0, {0x80000000, 0x90000000}, EFI_NOT_FOUND, 0, {0x80000000, 0x90000000}},
      {"descriptor below the minimum is used from it, aligned",
       {conventional(0x40000000, 0x1000)}, 40,
       0x10000, 0x10000, 0x40123456, {}, EFI_SUCCESS, 0x40130000, {0x40130000}},
      {"minimum leaves too little of the descriptor",
       {conventional(0x40000000, 0x100), conventional(0x50000000, 0x100)}, 40,
       0x10000, 0x1000, 0x400f8000, {}, EFI_SUCCESS, 0x50000000, {0x50000000}},
      {"alignment below a page acts as a page",
       {conventional(0x40001000, 0x10)}, 40,
       0x1001, 16, 0, {}, EFI_SUCCESS, 0x40001000, {0x40001000}},
      {"alignment below a page rounds a minimum to a page",
       {conventional(0x40000000, 0x10)}, 40,
       0x1000, 16, 0x40001234, {}, EFI_SUCCESS, 0x40002000, {0x40002000}},
      {"48-byte stride, other types and small areas skipped",
       {{EfiRuntimeServicesCode, 0x40000000, 0, 0x1000, EFI_MEMORY_RUNTIME},
        {EfiBootServicesData, 0x48000000, 0, 0x1000, 0},
        conventional(0x50000000, 0xff),
        conventional(0x60000000, 0x100)}, 48,
       0x100000, 0x1000, 0, {}, EFI_SUCCESS, 0x60000000, {0x60000000}},
      {"areas at or beyond 4 GiB are not handed back",
       {conventional(0x100000000ull, 0x10000), conventional(0xfff00000, 0x200),
        conventional(0x60000000, 0x200)}, 40,
       0x200000, 0x1000, 0, {}, EFI_SUCCESS, 0x60000000, {0x60000000}},
      {"memory that ends at 4 GiB lies wholly below it",
       {conventional(0xffe00000, 0x200)}, 40,
       0x200000, 0x1000, 0, {}, EFI_SUCCESS, 0xffe00000, {0xffe00000}},
      {"only above 4 GiB: not found", {conventional(0x100000000ull, 0x10000)}, 40,
       0x1000, 0x1000, 0, {}, EFI_NOT_FOUND, 0, {}},
      {"empty map", {}, 40, 0x1000, 0x1000, 0, {}, EFI_NOT_FOUND, 0, {}},
  };
  for (const Row& row : rows) {
    fw.set_memory_map(row.map, row.stride);
    refused = row.refused;
    const size_t before = placed.allocations().size();
    // Rows that fail expect 0, so a refused candidate must not leak into the result.
    uint32_t addr = 0;
    EXPECT_EQ(allocate_lowest(row.size, row.align, &addr, row.min), row.status) << row.what;
    EXPECT_EQ(addr, row.addr) << row.what;
    std::vector<uint64_t> tried;
    for (size_t i = before; i < placed.allocations().size(); ++i) {
      tried.push_back(placed.allocations()[i].address);
    }
    EXPECT_EQ(tried, row.attempts) << row.what;
    if (row.status == EFI_SUCCESS) {
      // Sizes round up to whole pages: 0x1001 bytes take 2.
      EXPECT_EQ(placed.allocations().back().pages, (row.size + 0xfff) / 0x1000) << row.what;
      EXPECT_EQ(placed.allocations().back().memory_type, EfiLoaderData) << row.what;
      EXPECT_EQ(placed.held(), (std::vector<Range>{{row.addr, (row.size + 0xfff) / 0x1000}}));
      // Several rows reuse the same addresses, so each successful one must release its pages
      // first.
      fw.boot_services().FreePages(addr, (row.size + 0xfff) / 0x1000);
    }
    EXPECT_EQ(fw.live_pool_blocks(), 0u) << row.what << ": map not freed";
  }
}

// Reading the memory map needs a pool block. When that allocation fails, its status comes back
// unchanged, the caller's address keeps its 7 and no pages are requested.
TEST_F(Placement, MapReadFailureIsPassedUp) {
  fw.fail_pool_allocation(0, EFI_OUT_OF_RESOURCES);
  uint32_t addr = 7;
  EXPECT_EQ(allocate_lowest(0x1000, 0x1000, &addr, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(addr, 7u);
  EXPECT_TRUE(placed.allocations().empty());
}

TEST_F(Placement, RelocateImage) {
  // Real host memory for the copies: the preferred place and a fallback
  // place that the map offers.
  const uint32_t kPages = 4;
  // The stub handles these buffers through 32-bit addresses, so they must lie below 4 GiB for the
  // copies to reach them. Page alignment lets them stand for ranges from AllocateAddress.
  auto* source = static_cast<uint8_t*>(aligned_alloc(4096, kPages * 4096));
  auto* preferred = static_cast<uint8_t*>(aligned_alloc(4096, kPages * 4096));
  auto* fallback = static_cast<uint8_t*>(aligned_alloc(4096, kPages * 4096));
  for (uint32_t i = 0; i < kPages * 4096; ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto addr_of = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  // The map offers the fallback buffer alone, with exactly the pages of a full-size copy, so the
  // search has one possible answer.
  fw.set_memory_map({conventional(addr_of(fallback), kPages)});

  struct Bad {
    bool null_ref;
    uint32_t image_size, alloc_size;
  };
  // Four rejected inputs: a null image reference, an empty image, an empty allocation, and an
  // image one byte larger than its allocation. Each must be turned down before memory is requested
  // and leave the image address alone.
  for (const Bad& b : {Bad{true, 100, 4096}, Bad{false, 0, 4096}, Bad{false, 100, 0},
                       Bad{false, 4097, 4096}}) {
    uint32_t image = addr_of(source);
    EXPECT_EQ(relocate_image(b.null_ref ? nullptr : &image, b.image_size, b.alloc_size,
                             addr_of(preferred), 4096, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(image, addr_of(source));
  }
  EXPECT_TRUE(placed.allocations().empty());

  uint32_t image = addr_of(source);
  // The two sizes play different parts: 5000 bytes are copied, while the 3 * 4096 allocation size
  // sets the page count. The pages are deliberately not released, as the next step needs the
  // preferred place occupied.
  ASSERT_EQ(relocate_image(&image, 5000, 3 * 4096, addr_of(preferred), 4096, 0), EFI_SUCCESS);
  EXPECT_EQ(image, addr_of(preferred));
  EXPECT_EQ(memcmp(preferred, source, 5000), 0);
  EXPECT_EQ(placed.allocations().back().pages, 3u);
  EXPECT_EQ(placed.allocations().back().memory_type, EfiLoaderData);

  // The preferred place is now taken: the copy goes to the map's lowest fit.
  image = addr_of(source);
  // An image exactly as large as its allocation is the upper limit that is still accepted.
  ASSERT_EQ(relocate_image(&image, kPages * 4096, kPages * 4096, addr_of(preferred), 4096, 0),
            EFI_SUCCESS);
  EXPECT_EQ(image, addr_of(fallback));
  EXPECT_EQ(memcmp(fallback, source, kPages * 4096), 0);

  // Nowhere left.
  fw.clear_console();
  image = addr_of(source);
  // Both places are still held, so even one page cannot be had. The image address must go on
  // naming the source, which has not moved.
  EXPECT_EQ(relocate_image(&image, 16, 4096, addr_of(preferred), 4096, 0), EFI_NOT_FOUND);
  EXPECT_EQ(image, addr_of(source));
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
  free(source);
  free(preferred);
  free(fallback);
}

}  // namespace
