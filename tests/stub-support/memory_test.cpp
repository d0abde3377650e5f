// Memory-map reads with their slack slots and retries, and whole-page
// allocations below a limit.
#include <string.h>

#include <vector>

#include "stub/support/memory.h"
#include "stub_test.h"

namespace {

using namespace stub;

// Checks the memory-map reader and the page helpers by what they return and by the calls, sizes
// and blocks that the fake firmware records. The map tests set the firmware's answer with
// fixed_map() or an override, then call read(), which gathers the status and outputs in one
// Result. After a successful read the test owns the map buffer and gives it back with FreePool,
// which keeps the live-block counts exact. The page tests compare recorded page counts and address
// limits with tables.
class StubMemoryMap : public stub_test::FirmwareTest {
 protected:
  struct Result {
    EFI_STATUS status;
    EFI_MEMORY_DESCRIPTOR* map = nullptr;
    UINTN map_size = 0, desc_size = 0, key = 0, buff_size = 0;
    UINT32 desc_ver = 0;
  };

  // The record holds pointers into the local r, so read_memory_map fills r in place before it is
  // returned by value. Passing false hands over null for the key and the version, and those fields
  // keep their initial 0.
  Result read(bool with_key_and_version = true) {
    Result r;
    memory_map_record record = {&r.map, &r.map_size, &r.desc_size,
                                with_key_and_version ? &r.desc_ver : nullptr,
                                with_key_and_version ? &r.key : nullptr, &r.buff_size};
    r.status = read_memory_map(record);
    return r;
  }

  // A map of n descriptors that does not grow with the buffers.
  void fixed_map(size_t n, UINTN stride) {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    for (size_t i = 0; i < n; ++i) {
      // 256 pages of 4096 bytes make 0x100000 bytes, the same as the step between starts, so the
      // ranges adjoin without overlapping.
      map.push_back({EfiConventionalMemory, 0x40000000 + i * 0x100000, 0, 256, 0});
    }
    fw.set_memory_map(map, stride, 1);
    // With growth left on, the map buffer would add its own descriptor and upset the exact slot
    // counts the tests rely on.
    fw.map_grows_with_allocations = false;
  }
};

TEST_F(StubMemoryMap, SizesAndAttempts) {
  struct Row {
    size_t descriptors;
    UINTN stride;
    size_t attempts;
    UINTN buffer_size;
  };
  // The first buffer is 1280 bytes. For 20 descriptors of 48 bytes, 960 are used and the 320 left
  // hold only 6 whole slots, so a second buffer of 960 + 384 = 1344 is expected. With 24 of 40
  // bytes the same 320 hold 8 slots and one attempt is enough.
  const Row rows[] = {
      {20, 48, 2, 960 + 8 * 48},  // 6 spare slots in 1280 bytes: too few
      {24, 40, 1, 1280},          // exactly 8 spare
      {25, 40, 2, 1000 + 8 * 40}, // 7 spare
      {100, 48, 2, 4800 + 8 * 48},  // too small at first
  };
  for (const Row& row : rows) {
    fixed_map(row.descriptors, row.stride);
    const size_t calls_before = fw.get_memory_map_calls();
    Result r = read();
    ASSERT_EQ(r.status, EFI_SUCCESS) << row.descriptors;
    EXPECT_EQ(fw.get_memory_map_calls() - calls_before, row.attempts) << row.descriptors;
    EXPECT_EQ(r.map_size, row.descriptors * row.stride);
    EXPECT_EQ(r.desc_size, row.stride);
    EXPECT_EQ(r.buff_size, row.buffer_size);
    EXPECT_EQ(r.key, fw.map_key());
    EXPECT_EQ(r.desc_ver, 1u);
    EXPECT_GE((r.buff_size - r.map_size) / r.desc_size, MEMORY_MAP_SLACK_SLOTS);
    size_t block_size = 0;
    EFI_MEMORY_TYPE type;
    ASSERT_TRUE(fw.pool_block(r.map, &type, &block_size));
    EXPECT_EQ(type, EfiLoaderData);
    EXPECT_EQ(block_size, r.buff_size);
    // Steps by the firmware's stride, not by sizeof: at a stride of 48, indexing the array would
    // land inside the wrong descriptor. For 20 descriptors the last one starts 19 * 48 = 912 bytes
    // in.
    const auto* last = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(
        reinterpret_cast<const uint8_t*>(r.map) + (row.descriptors - 1) * row.stride);
    EXPECT_EQ(last->PhysicalStart, 0x40000000 + (row.descriptors - 1) * 0x100000);
    // One live block after two attempts means the first buffer was freed before the second was
    // kept.
    EXPECT_EQ(fw.live_pool_blocks(), 1u);
    fw.boot_services().FreePool(r.map);
  }
}

TEST_F(StubMemoryMap, TooSmallGrowsByTheFirmwaresStride) {
  // The first answer: 4000 bytes needed with a 48-byte stride.
  std::vector<UINTN> capacities;
  fw.get_memory_map_override = [&](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN* key, UINTN* stride,
                                   UINT32* version) {
    capacities.push_back(*size);
    *stride = 48;
    if (capacities.size() == 1) {
      *size = 4000;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = 4000;
    *key = 77;
    *version = 1;
    return EFI_SUCCESS;
  };
  Result r = read();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // 4000 bytes plus 8 slots of 48 make 4384. The second answer then leaves 384 bytes, exactly 8
  // slots, and is accepted.
  EXPECT_EQ(capacities, (std::vector<UINTN>{1280, 4384}));
  EXPECT_EQ(r.buff_size, 4384u);
  EXPECT_EQ(r.key, 77u);
  EXPECT_EQ(fw.pool_requests(), (std::vector<UINTN>{1280, 4384}));
  fw.boot_services().FreePool(r.map);
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(StubMemoryMap, TooSmallWithoutAStrideStillSettles) {
  // A firmware that reports only the size on "too small" and the stride only
  // with the map: the first retry gets no slack, the next one does.
  std::vector<UINTN> capacities;
  fw.get_memory_map_override = [&](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN* stride,
                                   UINT32*) {
    capacities.push_back(*size);
    if (*size < 4800) {
      *size = 4800;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = 4800;
    *stride = 48;
    return EFI_SUCCESS;
  };
  Result r = read();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // 1280 is too small, and without a stride the retry asks for the bare 4800. That call succeeds
  // but leaves no spare slot, so the now known stride gives 4800 + 384 = 5184.
  EXPECT_EQ(capacities, (std::vector<UINTN>{1280, 4800, 5184}));
  EXPECT_EQ(r.desc_size, 48u);
  fw.boot_services().FreePool(r.map);
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(StubMemoryMap, AMapThatGrowsWithEachBuffer) {
  // The default fake adds a descriptor for every live block, the map
  // buffer itself included.
  Result r = read();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // Compared while the buffer is still live, since freeing it first would take its descriptor out
  // of the fake's map.
  EXPECT_EQ(r.map_size, fw.memory_map_size());
  EXPECT_GE((r.buff_size - r.map_size) / r.desc_size, MEMORY_MAP_SLACK_SLOTS);
  fw.boot_services().FreePool(r.map);
}

TEST_F(StubMemoryMap, KeyAndVersionAreOptional) {
  fixed_map(4, 40);
  Result r = read(false);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.key, 0u);
  EXPECT_EQ(r.desc_ver, 0u);
  fw.boot_services().FreePool(r.map);
}

TEST_F(StubMemoryMap, FailuresHoldNoBuffer) {
  struct Row {
    const char* name;
    std::function<EFI_STATUS(UINTN*, UINTN*)> firmware;  // map size, stride
    EFI_STATUS expected;
    size_t calls;
  };
  // Malformed answers end the read at once, while "too small" is retried up to the attempt limit.
  // A zero stride cannot be used to count spare slots, and a stride of 24 cannot hold a
  // descriptor. A size of 1280 + 48 claims more than the buffer holds. In the last row 0xFFFFFF00
  // plus 8 * 48 passes the 32-bit range, so no second allocation is tried.
  const Row rows[] = {
      {"query error", [](UINTN*, UINTN*) { return EFI_INVALID_PARAMETER; }, EFI_INVALID_PARAMETER, 1},
      {"zero stride on success",
       [](UINTN* size, UINTN* stride) { *size = 400; *stride = 0; return EFI_SUCCESS; },
       EFI_INVALID_PARAMETER, 1},
      {"too small for ever, with no stride",
       [](UINTN* size, UINTN* stride) { *size = 4000; *stride = 0; return EFI_BUFFER_TOO_SMALL; },
       EFI_BUFFER_TOO_SMALL, MEMORY_MAP_MAX_ATTEMPTS},
      {"stride below a descriptor",
       [](UINTN* size, UINTN* stride) { *size = 400; *stride = 24; return EFI_SUCCESS; },
       EFI_INVALID_PARAMETER, 1},
      {"size beyond the buffer",
       [](UINTN* size, UINTN* stride) { *size = *size + 48; *stride = 48; return EFI_SUCCESS; },
       EFI_INVALID_PARAMETER, 1},
      {"never settles",
       [](UINTN* size, UINTN* stride) { *size += 48; *stride = 48; return EFI_BUFFER_TOO_SMALL; },
       EFI_BUFFER_TOO_SMALL, MEMORY_MAP_MAX_ATTEMPTS},
      {"needed size that wraps",
       [](UINTN* size, UINTN* stride) { *size = 0xFFFFFF00; *stride = 48; return EFI_BUFFER_TOO_SMALL; },
       EFI_OUT_OF_RESOURCES, 1},
  };
  for (const Row& row : rows) {
    // Copied so that the override, which stays in the fake, does not refer to the loop's row.
    auto firmware = row.firmware;
    fw.get_memory_map_override = [firmware](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN*,
                                            UINTN* stride, UINT32*) { return firmware(size, stride); };
    const size_t calls_before = fw.get_memory_map_calls();
    Result r = read();
    EXPECT_EQ(r.status, row.expected) << row.name;
    EXPECT_EQ(fw.get_memory_map_calls() - calls_before, row.calls) << row.name;
    // Together with the next check this shows that each buffer was freed, and freed properly, on
    // the failing paths.
    EXPECT_EQ(fw.live_pool_blocks(), 0u) << row.name;
    EXPECT_EQ(fw.bad_frees(), 0u) << row.name;
  }
}

TEST_F(StubMemoryMap, PoolFailureIsReturned) {
  fw.fail_pool_allocation(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(read().status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.get_memory_map_calls(), 0u);
  // A failure on the second attempt's allocation, after the first freed
  // its buffer.
  fixed_map(30, 40);
  // 30 descriptors of 40 bytes fill 1200 of the first 1280 bytes and leave only 2 spare slots,
  // which forces a second attempt.
  fw.fail_pool_allocation(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(read().status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

class StubPages : public stub_test::FirmwareTest {};

TEST_F(StubPages, AllocateBelow) {
  struct Row {
    uint32_t size;
    uint32_t max;
    UINTN pages;
    uint64_t limit;
  };
  // The limit is the last byte of the highest whole page that ends at or below max: 0x40000FFE
  // cuts its page short, so the limit drops to 0x3FFFFFFF, while 0x40000FFF keeps it. Sizes round
  // up to pages, so 0x1001 needs 2.
  const Row rows[] = {
      {1, 0xFFFFFFFF, 1, 0xFFFFFFFF},
      {0x1001, 0xFFFFFFFF, 2, 0xFFFFFFFF},
      {0x1000, 0xFFFFFFFF, 1, 0xFFFFFFFF},
      {0x200000, 0xFFFFFFFF, 0x200, 0xFFFFFFFF},
      {1, 0x40000FFE, 1, 0x3FFFFFFF},
      {1, 0x40000FFF, 1, 0x40000FFF},
      {1, 0xFFF, 1, 0xFFF},
      // Sizes near the top count their pages without wrapping.
      {0xFFFFF001, 0xFFFFFFFF, 0x100000, 0xFFFFFFFF},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x100000, 0xFFFFFFFF},
  };
  for (const Row& row : rows) {
    const size_t before = fw.allocate_pages_calls().size();
    // Not page-aligned, so it cannot be mistaken for an address that the firmware returned.
    uint32_t addr = 0x12345;
    const EFI_STATUS status = allocate_pages_below(row.size, &addr, row.max);
    ASSERT_EQ(fw.allocate_pages_calls().size(), before + 1) << row.size;
    const fakefw::AllocatePagesCall& call = fw.allocate_pages_calls().back();
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    EXPECT_EQ(call.pages, row.pages) << row.size;
    EXPECT_EQ(call.address_in, row.limit) << row.max;
    // The table does not say which requests succeed, since the fake may have no room for some.
    // Either outcome is checked, and the recorded arguments are checked in both.
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(addr % 4096, 0u);
      EXPECT_LE(static_cast<uint64_t>(addr) + row.pages * 4096 - 1, row.limit);
      free_pages(row.size, addr);
    } else {
      EXPECT_EQ(addr, 0x12345u) << "address written on failure";
    }
  }
  EXPECT_EQ(fw.live_page_blocks(), 0u);
}

TEST_F(StubPages, ImpossibleRequestsNeverReachTheFirmware) {
  struct Row {
    uint32_t size;
    uint32_t max;
    EFI_STATUS expected;
  };
  const Row rows[] = {
      {1, 0xFFE, EFI_NOT_FOUND},  // would wrap to "no limit"
      {1, 0, EFI_NOT_FOUND},
      {0, 0xFFFFFFFF, EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    uint32_t addr = 7;
    EXPECT_EQ(allocate_pages_below(row.size, &addr, row.max), row.expected) << row.max;
    EXPECT_EQ(addr, 7u);
  }
  // Looked at after the loop, so it covers all the rows, including the zero size with an otherwise
  // usable limit.
  EXPECT_TRUE(fw.allocate_pages_calls().empty());
}

TEST_F(StubPages, FirmwareFailurePassesThrough) {
  fw.allocate_pages_status = EFI_OUT_OF_RESOURCES;
  uint32_t addr = 9;
  EXPECT_EQ(allocate_pages_below(4096, &addr, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(addr, 9u);
}

TEST_F(StubPages, FreeBySize) {
  struct Row {
    uint32_t size;
    UINTN pages;  // 0: no call
  };
  const Row rows[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {0xFFFFFFFF, 0x100000}};
  for (const Row& row : rows) {
    const size_t before = fw.free_pages_calls().size();
    // Nothing was allocated at this address. Only the recorded call matters here, with the size
    // rounded up to pages: 4097 bytes give 2.
    free_pages(row.size, 0x40000000);
    if (row.pages == 0) {
      EXPECT_EQ(fw.free_pages_calls().size(), before);
      continue;
    }
    ASSERT_EQ(fw.free_pages_calls().size(), before + 1);
    EXPECT_EQ(fw.free_pages_calls().back().pages, row.pages) << row.size;
    EXPECT_EQ(fw.free_pages_calls().back().address, 0x40000000u);
  }
}

}  // namespace
