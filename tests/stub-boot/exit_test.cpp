// The exit from boot services with its one retry, the runtime virtual
// addresses, and SetVirtualAddressMap.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "stub/boot/device_tree.h"
#include "stub/boot/exit_boot_services.h"
#include "tests/stub-boot/boot_test.h"

namespace {

using namespace stub;
using boot_test::be32;
using boot_test::be64;
using boot_test::TreeView;

// Marks the descriptors that need a virtual address; the others must pass through the code
// unchanged.
constexpr uint64_t RT = EFI_MEMORY_RUNTIME;

// The packing example: runtime regions in map order, with non-runtime ones
// between them whose VirtualStart must survive.
const std::vector<EFI_MEMORY_DESCRIPTOR> PACKING_MAP = {
    {EfiRuntimeServicesCode, 0x80000000, 0, 1, RT},
    {EfiConventionalMemory, 0x80001000, 0x1234, 0x100, 0},
    {EfiRuntimeServicesData, 0x9fe00000, 0, 512, RT},
    {EfiRuntimeServicesCode, 0x8f123000, 0, 3, RT},
    {EfiBootServicesData, 0x70000000, 0x5678, 16, 0},
    {EfiRuntimeServicesData, 0x9f003000, 0, 512, RT},
};
// Expected addresses for the four runtime regions. The second is 2 MiB long and aligned, so it
// goes from 0x20001000 up to 0x20200000. The third keeps its offset 0x3000 within 64 KiB:
// 0x20400000 + 0x3000. It ends at 0x20406000, so the fourth starts from the next 64 KiB step,
// 0x20410000, and adds its own offset 0x3000. It is 2 MiB long but not aligned to that, so it gets
// no 2 MiB rounding.
const uint64_t PACKED[] = {0x20000000, 0x20200000, 0x20403000, 0x20413000};

// A map laid out with the given stride.
std::vector<uint8_t> laid_out(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, UINTN stride) {
  // The filler stays in the bytes between the end of a descriptor and the next stride, so a copy
  // that drops them can be noticed: eight bytes at stride 48.
  std::vector<uint8_t> bytes(map.size() * stride, 0xa5);
  for (size_t i = 0; i < map.size(); ++i) memcpy(&bytes[i * stride], &map[i], sizeof(map[i]));
  return bytes;
}

// Steps in bytes by the stride, because firmware may use records larger than
// EFI_MEMORY_DESCRIPTOR; plain array indexing would drift from the second entry on.
const EFI_MEMORY_DESCRIPTOR& at(const void* map, UINTN stride, size_t i) {
  return *reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<const uint8_t*>(map) + i * stride);
}

class RuntimeAddresses : public boot_test::BootTest {};

// Covers how the two flags combine. Flat mapping sets virtual to physical and still lists the
// regions. With opt_no_virtual_map set, the addresses are physical too but the list stays empty,
// whatever the flat flag says.
TEST_F(RuntimeAddresses, PackingFlatAndNoVirtualMap) {
  struct Row {
    const char* what;
    uint8_t novamap, flat;
    UINTN stride;
    bool packed;  // else VirtualStart = PhysicalStart
    uint32_t listed;
  };
  const Row rows[] = {
      {"packed", 0, 0, 40, true, 4},
      {"packed, 48-byte stride", 0, 0, 48, true, 4},
      {"flat", 0, 1, 40, false, 4},
      {"novamap", 1, 0, 40, false, 0},
      {"novamap wins over flat", 1, 1, 48, false, 0},
  };
  for (const Row& row : rows) {
    opt_no_virtual_map = row.novamap;
    flat_runtime_mapping = row.flat;
    std::vector<uint8_t> map = laid_out(PACKING_MAP, row.stride);
    // Room for eight records, more than the four runtime regions, so that capacity plays no part
    // here.
    std::vector<uint8_t> list(8 * row.stride, 0);
    uint32_t count = 77;
    // Twice: every call starts from the base and the first slot again.
    for (int pass = 0; pass < 2; ++pass) {
      // On the second pass the map already carries the addresses from the first. Equal results
      // show that they depend on the physical layout alone.
      ASSERT_EQ(assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                                 map.size(), row.stride,
                                                 reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(list.data()),
                                                 list.size(), &count),
                EFI_SUCCESS);
    }
    EXPECT_EQ(count, row.listed) << row.what;
    EXPECT_EQ(runtime_virtual_base, 0x20000000u) << "the global is not moved";
    size_t runtime = 0;
    for (size_t i = 0; i < PACKING_MAP.size(); ++i) {
      const EFI_MEMORY_DESCRIPTOR& d = at(map.data(), row.stride, i);
      if ((PACKING_MAP[i].Attribute & RT) == 0) {
        EXPECT_EQ(d.VirtualStart, PACKING_MAP[i].VirtualStart) << row.what << " #" << i;
        continue;
      }
      // PACKED is indexed by runtime region, not by map position, so the index moves on only after
      // a descriptor with the runtime bit.
      const uint64_t expected = row.packed ? PACKED[runtime] : d.PhysicalStart;
      EXPECT_EQ(d.VirtualStart, expected) << row.what << " #" << i;
      // Without a virtual map listed is 0, so this comparison is skipped although the descriptors
      // themselves were given addresses.
      if (runtime < row.listed) {
        // The listed copy is the whole descriptor-size record, bytes beyond
        // the UEFI fields included.
        EXPECT_EQ(memcmp(&list[runtime * row.stride], &d, row.stride), 0) << row.what;
      }
      ++runtime;
    }
  }
}

// The buffer has four slots but the call is told of three, while the map has four runtime regions.
// The fourth must be refused, and the filler from byte 120 on shows that nothing was written
// there.
TEST_F(RuntimeAddresses, ListNeverWrittenPastItsCapacity) {
  std::vector<uint8_t> map = laid_out(PACKING_MAP, 40);
  std::vector<uint8_t> list(4 * 40, 0x5c);
  uint32_t count = 0;
  EXPECT_EQ(assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                             map.size(), 40,
                                             reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(list.data()),
                                             3 * 40, &count),
            EFI_BUFFER_TOO_SMALL);
  // The count tells how many records were stored, not how many were needed.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 120, list.end()), std::vector<uint8_t>(40, 0x5c));
}

// --- the exit and its retry ---------------------------------------------------

struct callback_log {
  std::vector<EFI_MEMORY_DESCRIPTOR*> maps;
  std::vector<UINTN> keys;
  std::vector<EFI_STATUS> results;  // one per pass, consumed in order
};
// Lets the plain callback function reach the running test's log, since run() passes a null
// context. It is set only while an ExitRetry fixture is alive.
callback_log* log_now = nullptr;

EFI_STATUS logging_callback(const memory_map_record& map, exit_callback_context*) {
  // The values are read through the record now, because a retry overwrites the same variables
  // later.
  log_now->maps.push_back(*map.map);
  log_now->keys.push_back(*map.key_ptr);
  // The pass number follows from the entry just added, so the first call uses results[0]. Passes
  // beyond the scripted ones succeed.
  const size_t pass = log_now->maps.size() - 1;
  return pass < log_now->results.size() ? log_now->results[pass] : EFI_SUCCESS;
}

// Runs the retry logic alone, with a logging callback in place of the one that patches the tree.
// Each run goes from map read to callback to ExitBootServices, and may go round once more.
class ExitRetry : public boot_test::BootTest {
 protected:
  ExitRetry() { log_now = &log; }
  ~ExitRetry() override { log_now = nullptr; }

  EFI_STATUS run() {
    // Points at the fixture's own members, so the tests can look at the final map, size and key
    // after the call.
    record = {&map, &map_size, &desc_size, &desc_ver, &key, &buff_size};
    return exit_boot_services_with_retry(fw.image_handle(), record, nullptr, logging_callback);
  }
  // Makes the key stale at the nth ExitBootServices call by changing the
  // map (n extra descriptors); the call then fails its key check.
  void stale_at(size_t call, size_t extra) {
    // The values are captured by copy because the hook runs after stale_at() has returned.
    exit.before_exit = [this, call, extra](size_t n) {
      if (n == call) {
        std::vector<EFI_MEMORY_DESCRIPTOR> grown = PACKING_MAP;
        for (size_t i = 0; i < extra; ++i) grown.push_back({EfiBootServicesData, 0x60000000 + i * 0x1000, 0, 1, 0});
        fw.set_memory_map(grown);
      }
      // Success from the hook lets the fake go on to its own key check, which then finds the key
      // out of date.
      return EFI_SUCCESS;
    };
  }

  callback_log log;
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, key = 0, buff_size = 0;
  UINT32 desc_ver = 0;
  memory_map_record record{};
};

TEST_F(ExitRetry, ImmediateSuccessIsOnePass) {
  fw.set_memory_map(PACKING_MAP);
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(log.maps.size(), 1u);
  EXPECT_EQ(exit.exit_calls().size(), 1u);
  EXPECT_EQ(exit.get_memory_map_calls().size(), 1u);
  EXPECT_TRUE(exit.exited());
}

// The first exit is refused because the map changed after it was read. The retry reads the map
// again without allocating, since a new allocation could change the map once more, then runs the
// callback again so that it sees the new contents.
TEST_F(ExitRetry, StaleKeyGetsOneRawReadIntoTheSameBuffer) {
  fw.set_memory_map(PACKING_MAP);
  stale_at(0, 2);
  EXPECT_EQ(run(), EFI_SUCCESS);
  ASSERT_EQ(log.maps.size(), 2u);
  EXPECT_EQ(log.maps[0], log.maps[1]) << "same buffer";
  EXPECT_NE(log.keys[0], log.keys[1]);
  ASSERT_EQ(exit.get_memory_map_calls().size(), 2u);
  const auto& raw = exit.get_memory_map_calls()[1];
  EXPECT_EQ(raw.buffer, map);
  // The retry must offer the whole buffer, not the length of the first map; otherwise the two
  // added descriptors would not fit.
  EXPECT_EQ(raw.size_in, buff_size) << "the buffer's full size";
  ASSERT_EQ(exit.exit_calls().size(), 2u);
  EXPECT_EQ(exit.exit_calls()[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(exit.exit_calls()[1].key, log.keys[1]);
  // Six original and two added descriptors, plus one for the live pool block, make nine records of
  // 48 bytes, or 432.
  EXPECT_EQ(map_size, (PACKING_MAP.size() + 2 + fw.live_pool_blocks()) * 48u);
  EXPECT_EQ(fw.live_pool_blocks(), 1u) << "the final map is kept";
}

TEST_F(ExitRetry, FailuresArePassedUpUnchanged) {
  struct Row {
    const char* what;
    EFI_STATUS first_exit;       // scripted status of ExitBootServices #0 (SUCCESS: key check)
    bool stale_first;            // key goes stale before #0
    size_t extra;                // descriptors the map gains then
    EFI_STATUS second_exit;      // scripted status of #1
    std::vector<EFI_STATUS> callback;
    EFI_STATUS status;
    size_t passes, exits;
    size_t pool_left;            // the map is freed only when the first pass failed
  };
  // Only EFI_INVALID_PARAMETER, the stale key, leads to a retry. In the second row the map gains
  // 200 descriptors, more than the buffer's spare room, so the second callback pass and the second
  // exit are not reached. The map buffer is freed only if the callback fails before
  // ExitBootServices was first called; later failures leave it allocated.
  const Row rows[] = {
      {"other error: no retry", EFI_DEVICE_ERROR, false, 0, EFI_SUCCESS, {}, EFI_DEVICE_ERROR, 1, 1, 1},
      {"retry read outgrows the buffer", EFI_SUCCESS, true, 200, EFI_SUCCESS, {},
       EFI_BUFFER_TOO_SMALL, 1, 1, 1},
      {"second exit fails", EFI_SUCCESS, true, 1, EFI_ABORTED, {}, EFI_ABORTED, 2, 2, 1},
      {"first pass fails", EFI_SUCCESS, false, 0, EFI_SUCCESS, {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 1, 0, 0},
      {"second pass fails", EFI_SUCCESS, true, 1, EFI_SUCCESS, {EFI_SUCCESS, EFI_LOAD_ERROR},
       EFI_LOAD_ERROR, 2, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fakefw::FakeFirmware::current().set_memory_map(PACKING_MAP);
    log = {};
    log.results = row.callback;
    // The rows share one fake, whose call list grows and whose kept maps stay allocated, so each
    // row measures differences from these starting values.
    const size_t exits_before = exit.exit_calls().size();
    const size_t pool_before = fw.live_pool_blocks();
    exit.before_exit = [&](size_t n) -> EFI_STATUS {
      // The hook gets a running call number across rows; subtracting the start gives this row's
      // own 0 or 1.
      const size_t k = n - exits_before;
      if (k == 0 && row.stale_first) {
        std::vector<EFI_MEMORY_DESCRIPTOR> grown = PACKING_MAP;
        for (size_t i = 0; i < row.extra; ++i) grown.push_back({EfiBootServicesData, 0x60000000 + i * 0x1000, 0, 1, 0});
        fw.set_memory_map(grown);
        return EFI_SUCCESS;
      }
      if (k == 0) return row.first_exit;
      return row.second_exit;
    };
    EXPECT_EQ(run(), row.status);
    EXPECT_EQ(log.maps.size(), row.passes);
    EXPECT_EQ(exit.exit_calls().size() - exits_before, row.exits);
    EXPECT_EQ(fw.live_pool_blocks() - pool_before, row.pool_left);
    EXPECT_EQ(fw.bad_frees(), 0u);
  }
}

// --- the whole exit -----------------------------------------------------------

class Exit : public boot_test::BootTest {
 protected:
  // The full exit is run here with the real callback, and results are read back from the tree and
  // from the calls that the fake recorded.
  Exit() { fw.set_memory_map(PACKING_MAP); }
  // Gives no initrd, and size 0 for the tree, so only a bad header can make a given tree fail.
  EFI_STATUS run(const void* tree = nullptr) {
    return update_fdt_and_exit_boot_services(fw.image_handle(), &fdt, 0, 0, "console=ttyAMA0",
                                             tree, 0);
  }
  // The final map: the buffer that "talvo,uefi-mmap-start" names.
  const uint8_t* final_map() const {
    // Follows the address stored in the tree, as a kernel would, so it is meaningful only after a
    // successful run() has replaced the placeholder.
    return reinterpret_cast<const uint8_t*>(
        static_cast<uintptr_t>(TreeView(tree()).u64("/chosen", "talvo,uefi-mmap-start")));
  }
  uint32_t final_size() const { return static_cast<uint32_t>(TreeView(tree()).u64("/chosen", "talvo,uefi-mmap-size")); }
  const void* tree() const { return reinterpret_cast<const void*>(fdt); }
  // VirtualStart of the final map's runtime descriptors, in order.
  std::vector<uint64_t> runtime_virtual_starts() const {
    std::vector<uint64_t> out;
    // The fake's map uses 48-byte records in these tests, so the byte offset divided by 48 is the
    // index that at() expects.
    for (uint32_t off = 0; off < final_size(); off += 48) {
      const auto& d = at(final_map(), 48, off / 48);
      if ((d.Attribute & RT) != 0) out.push_back(d.VirtualStart);
    }
    return out;
  }
  uint32_t fdt = 0;
};

TEST_F(Exit, HandsTheFinalMapToTheKernelAndTheRuntimeServices) {
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(console(), "EFI stub: Exiting boot services...\n");
  TreeView t(tree());
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-size"), be32(48));
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-ver"), be32(1));
  EXPECT_EQ(final_size() % 48, 0u);
  // Ties the tree to the last read: the address in the property must be the buffer that the
  // firmware filled.
  EXPECT_EQ(exit.get_memory_map_calls().back().buffer, final_map());
  EXPECT_EQ(runtime_virtual_starts(), std::vector<uint64_t>(std::begin(PACKED), std::end(PACKED)));

  ASSERT_EQ(exit.set_virtual_address_map_calls().size(), 1u);
  const auto& svam = exit.set_virtual_address_map_calls()[0];
  // Only the four runtime records are passed, 192 bytes, and not the whole map.
  EXPECT_EQ(svam.size, 4u * 48);
  EXPECT_EQ(svam.descriptor_size, 48u);
  EXPECT_EQ(svam.version, 1u);
  EXPECT_EQ(svam.map, runtime_map);
  EXPECT_EQ(runtime_map_count, 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(at(svam.bytes.data(), 48, i).VirtualStart, PACKED[i]);

  // Kept: the runtime list and the final map (pool), the tree (pages).
  const auto held = boot_test::held(fw, placed);
  // Both blocks must outlive the exit: the kernel still reads the final map through the tree, and
  // runtime_map still points at the list.
  EXPECT_EQ(held.pool_outside_tables.size(), 2u);
  EXPECT_TRUE(fw.pool_block(runtime_map, nullptr, nullptr));
  EXPECT_TRUE(fw.pool_block(final_map(), nullptr, nullptr));
  EXPECT_EQ(held.pages, (std::vector<std::pair<uint64_t, UINTN>>{{fdt, 512}}));
  // Once the exit has succeeded boot services are gone, so no further call to them may be made,
  // not even to free memory.
  EXPECT_EQ(exit.calls_after_exit(), 0u);
}

// The map gains a fifth runtime region between the first read and the first exit. What reaches the
// tree, the list and SetVirtualAddressMap must come from the second read throughout, with no mix
// of both.
TEST_F(Exit, RetryLeavesTheSecondReadsValues) {
  exit.before_exit = [this](size_t n) {
    if (n == 0) {
      std::vector<EFI_MEMORY_DESCRIPTOR> grown = PACKING_MAP;
      grown.push_back({EfiRuntimeServicesData, 0xa0000000, 0, 16, RT});
      // A version of its own, so that what reaches the tree and
      // SetVirtualAddressMap shows which read it came from.
      fw.set_memory_map(grown, 48, 2);
    }
    return EFI_SUCCESS;
  };
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(exit.exit_calls().size(), 2u);
  // The first pass had already listed four regions; without restarting the count the total would
  // be nine.
  EXPECT_EQ(runtime_map_count, 5u) << "the second pass's regions, not both passes'";
  std::vector<uint64_t> expected(std::begin(PACKED), std::end(PACKED));
  // The fourth region ends at 0x20413000 + 0x200000 = 0x20613000, and the next 64 KiB step after
  // that is 0x20620000.
  expected.push_back(0x20620000);
  EXPECT_EQ(runtime_virtual_starts(), expected);
  EXPECT_EQ(exit.set_virtual_address_map_calls().at(0).size, 5u * 48);
  EXPECT_EQ(exit.set_virtual_address_map_calls().at(0).version, 2u);
  EXPECT_EQ(TreeView(tree()).prop("/chosen", "talvo,uefi-mmap-desc-ver"), be32(2));
  EXPECT_EQ(final_size(), fw.memory_map_size()) << "the retry's map size";
  EXPECT_EQ(exit.get_memory_map_calls().back().buffer, final_map()) << "the retry's buffer";
  EXPECT_EQ(TreeView(tree()).prop("/chosen", "talvo,uefi-mmap-desc-size"), be32(48));
}

// A refused SetVirtualAddressMap does not fail the exit, as boot services are already gone by
// then. Instead the runtime descriptors in the final map get VirtualStart 0. A map without runtime
// regions still leads to the call, with size 0.
TEST_F(Exit, VirtualMapCases) {
  struct Row {
    const char* what;
    uint8_t novamap, flat;
    EFI_STATUS svam_status;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    bool svam_called;
    uint32_t listed;
    std::vector<uint64_t> final_virtual;
  };
  const std::vector<uint64_t> physical = {0x80000000, 0x9fe00000, 0x8f123000, 0x9f003000};
  const std::vector<EFI_MEMORY_DESCRIPTOR> no_runtime = {{EfiConventionalMemory, 0x80000000, 0, 16, 0}};
  const Row rows[] = {
      {"novamap", 1, 0, EFI_SUCCESS, PACKING_MAP, false, 0, physical},
      {"flat", 0, 1, EFI_SUCCESS, PACKING_MAP, true, 4, physical},
      {"refused", 0, 0, EFI_UNSUPPORTED, PACKING_MAP, true, 4, {0, 0, 0, 0}},
      {"no runtime regions", 0, 0, EFI_SUCCESS, no_runtime, true, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears the runtime list and count left by the previous row. It also resets the flags, so it
    // has to come before the row sets its own.
    boot_test::reset_boot_globals();
    opt_no_virtual_map = row.novamap;
    flat_runtime_mapping = row.flat;
    exit.set_virtual_address_map_status = row.svam_status;
    fw.set_memory_map(row.map);
    const size_t svam_before = exit.set_virtual_address_map_calls().size();
    // Each row exits again on the same fake: let it.
    exit.before_exit = nullptr;
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(exit.set_virtual_address_map_calls().size() - svam_before, row.svam_called ? 1u : 0u);
    if (row.svam_called) {
      const auto& svam = exit.set_virtual_address_map_calls().back();
      EXPECT_EQ(svam.size, row.listed * 48u);
      for (uint32_t i = 0; i < row.listed; ++i) {
        // The recorded bytes show the list as it was at the time of the call, so a refused map
        // still has its packed addresses here although the final map is zeroed.
        EXPECT_EQ(at(svam.bytes.data(), 48, i).VirtualStart,
                  row.flat ? physical[i] : PACKED[i]);
      }
    }
    // Counts the listed regions even when the firmware refused them; the refusal shows in the
    // final map's zeros instead.
    EXPECT_EQ(runtime_map_count, row.listed);
    EXPECT_EQ(runtime_virtual_starts(), row.final_virtual);
    // Descriptors without the runtime bit keep what the firmware wrote.
    for (uint32_t off = 0; off < final_size(); off += 48) {
      const auto& d = at(final_map(), 48, off / 48);
      // Picks out the one conventional region of PACKING_MAP; the map without runtime regions has
      // its own at 0x80000000 and does not match.
      if (d.Type == EfiConventionalMemory && d.PhysicalStart == 0x80001000) {
        EXPECT_EQ(d.VirtualStart, 0x1234u);
      }
    }
  }
}

// Walks the failure points in the order the exit reaches them. Only a failed first map read passes
// its own status up; the later ones all end as EFI_LOAD_ERROR. The "Exiting" line is missing from
// the first case alone, since that read comes before it is printed.
TEST_F(Exit, FailuresReleaseWhatTheExitTook) {
  struct Row {
    const char* what;
    std::function<void(fakefw::FakeFirmware&, fakefw::ExitServices&)> script;
    bool bad_tree;
    EFI_STATUS status;
    std::string console;
    size_t pool_left;  // the final map once ExitBootServices has been called
  };
  const std::string exiting = "EFI stub: Exiting boot services...\n";
  const std::string failed = "EFI stub: ERROR: Exit boot services failed.\n";
  // Pool allocation 0 serves the first map read and allocation 1 the read made for the exit, which
  // is how the scripts choose where to fail. The last case keeps one block because
  // ExitBootServices has been called by then.
  const Row rows[] = {
      {"first map read", [](fakefw::FakeFirmware& f, fakefw::ExitServices&) { f.fail_pool_allocation(0); }, false, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n", 0},
      {"device tree", [](fakefw::FakeFirmware&, fakefw::ExitServices&) {}, true, EFI_LOAD_ERROR,
       exiting + "EFI stub: ERROR: Device Tree header not valid!\n"
                 "EFI stub: ERROR: Unable to construct new device tree.\n", 0},
      {"exit's map read", [](fakefw::FakeFirmware& f, fakefw::ExitServices&) { f.fail_pool_allocation(1); }, false, EFI_LOAD_ERROR,
       exiting + failed, 0},
      {"ExitBootServices", [](fakefw::FakeFirmware&, fakefw::ExitServices& e) {
         e.before_exit = [](size_t) { return EFI_DEVICE_ERROR; };
       },
       false, EFI_LOAD_ERROR, exiting + failed, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fw.clear_console();
    row.script(fw, exit);
    // Zeroed bytes fail the header check. The vector must stay alive through run(), which gets
    // only its address.
    const std::vector<uint8_t> bad(64, 0);
    EXPECT_EQ(run(row.bad_tree ? bad.data() : nullptr), row.status);
    EXPECT_EQ(console(), row.console);
    const auto held = boot_test::held(fw, placed);
    EXPECT_EQ(held.pool_outside_tables.size(), row.pool_left);
    EXPECT_TRUE(held.pages.empty()) << "the new tree is freed";
    EXPECT_EQ(fw.bad_frees(), 0u);
    EXPECT_EQ(placed.bad_frees(), 0u);
    // Releases the map kept by the ExitBootServices case, so that it would not count as a leftover
    // in a row that followed.
    for (const void* p : held.pool_outside_tables) fw.boot_services().FreePool(const_cast<void*>(p));
    exit.before_exit = nullptr;
  }
}

TEST_F(Exit, MoreRuntimeRegionsThanTheListHoldsFailsThePass) {
  // The first read (the list's buffer) sees two runtime regions; the exit's
  // read sees far more than that buffer holds.
  size_t calls = 0;
  fw.get_memory_map_override = [&](UINTN* size, EFI_MEMORY_DESCRIPTOR* out, UINTN* key,
                                   UINTN* desc_size, UINT32* version) -> EFI_STATUS {
    // Only the first call reports two descriptors, 80 bytes in all; later ones report 80 of them,
    // 3200 bytes.
    const size_t n = calls++ == 0 ? 2 : 80;
    *desc_size = 40;
    // Follows the GetMemoryMap protocol: when the buffer is too small the needed size is returned,
    // so the exit's read can get a larger buffer while the list keeps its earlier one.
    if (*size < n * 40) {
      *size = static_cast<UINTN>(n * 40);
      return EFI_BUFFER_TOO_SMALL;
    }
    // Each descriptor has the runtime bit, so each one needs a slot and the list has to overflow.
    for (size_t i = 0; i < n; ++i) out[i] = {EfiRuntimeServicesData, 0x80000000 + i * 0x10000, 0, 1, RT};
    *size = static_cast<UINTN>(n * 40);
    *key = fw.map_key();
    *version = 1;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(console(), "EFI stub: Exiting boot services...\nEFI stub: ERROR: Exit boot services failed.\n");
  // The overflow is found in the callback, which runs before ExitBootServices. Boot services are
  // therefore still there, and the map, the list and the tree can all be freed, as the checks
  // below expect.
  EXPECT_TRUE(exit.exit_calls().empty());
  const auto held = boot_test::held(fw, placed);
  EXPECT_TRUE(held.pool_outside_tables.empty());
  EXPECT_TRUE(held.pages.empty());
}

}  // namespace
