// The kernel's device tree, on the real libfdt: the firmware's table, the
// copy or the empty tree, "/chosen" and its placeholders, and the exit
// callback's in-place writes.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stub/boot/device_tree.h"
#include "tests/stub-boot/boot_test.h"

namespace {

using namespace stub;
using boot_test::be32;
using boot_test::be64;
using boot_test::make_tree;
using boot_test::TreeView;
using Bytes = std::vector<uint8_t>;

// The placeholders a tree carries until the exit callback has run: all-ones bytes, eight for the
// 64-bit map address and four for each 32-bit property. The widths matter because the callback
// writes in place, which libfdt allows only when the new value is as long as the old one.
const Bytes FF8(8, 0xff);
const Bytes FF4(4, 0xff);

// Device-tree strings are stored with their terminating NUL and TreeView::prop returns raw bytes,
// so an expected "a" must be the two bytes 'a' and 0.
Bytes with_nul(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// A tree whose memory-reservation map has lost its terminating (0, 0)
// entry: the header is valid, but the map runs on to the end of the tree.
Bytes without_reservation_terminator(Bytes tree) {
  // One map entry is 16 bytes, a big-endian address followed by a size. It lands on the first
  // entry, which is the terminator only in a tree made without reservations, so pass such a tree.
  // The parameter is a copy, and the caller's own tree stays intact.
  Bytes entry = be64(0x1234);
  const Bytes size = be64(0x1000);
  entry.insert(entry.end(), size.begin(), size.end());
  std::copy(entry.begin(), entry.end(), tree.begin() + fdt_off_mem_rsvmap(tree.data()));
  return tree;
}

class DeviceTree : public boot_test::BootTest {
 protected:
  uint64_t system_table_addr() { return reinterpret_cast<uintptr_t>(fw.system_table()); }
  // The state between construction and the exit callback: the system table's address is already
  // final, while the four memory-map properties still hold placeholders. It applies equally to a
  // tree started empty and to one copied from a given tree.
  void expect_stub_properties(const TreeView& t) {
    EXPECT_EQ(t.prop("/chosen", "talvo,uefi-system-table"), be64(system_table_addr()));
    EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-start"), FF8);
    EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-size"), FF4);
    EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-size"), FF4);
    EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-ver"), FF4);
  }
  size_t tree_pages_held() const { return fw.live_page_ranges().size(); }
};

TEST_F(DeviceTree, FromTheConfigurationTable) {
  // 1234 is a marker: finding it again after a refusal shows that the output size is written on
  // success only.
  uint32_t size = 1234;
  EXPECT_EQ(device_tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 1234u);

  Bytes bad(64, 0);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, bad.data());
  EXPECT_EQ(device_tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(console(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");

  // Refused where the header is checked, so that the boot goes on with an
  // empty tree instead of copying it.
  fw.clear_console();
  Bytes unterminated = without_reservation_terminator(make_tree({}, {}, false));
  // Confirms the premise of this step: libfdt answers with a negative error instead of a count,
  // although the header itself is valid.
  ASSERT_LT(TreeView(unterminated.data()).reservations(), 0);
  // Installing under a GUID that is already present replaces its pointer, so the lookup meets this
  // tree and no longer the zeroed block.
  fw.boot_services().InstallConfigurationTable(&EFI_DTB_TABLE_GUID, unterminated.data());
  EXPECT_EQ(device_tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(console(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");

  Bytes good = make_tree({}, {}, false);
  fw.boot_services().InstallConfigurationTable(&EFI_DTB_TABLE_GUID, good.data());
  // The result is the table's own address, not a copy, so the memory still belongs to whoever
  // installed it.
  EXPECT_EQ(device_tree_from_config_table(&size), good.data());
  EXPECT_EQ(size, good.size());
}

TEST_F(DeviceTree, EmptyTreeHasTheRootCellsAndTheStubsChosen) {
  uint32_t fdt = 0;
  ASSERT_EQ(build_device_tree_for_kernel(&fdt, "console=ttyAMA0 root=/dev/vda", 0, 0, nullptr, 0),
            EFI_SUCCESS);
  ASSERT_NE(fdt, 0u);
  TreeView t(reinterpret_cast<void*>(fdt));
  EXPECT_EQ(t.prop("/", "#address-cells"), be32(2));
  EXPECT_EQ(t.prop("/", "#size-cells"), be32(2));
  EXPECT_EQ(t.prop("/chosen", "bootargs"), with_nul("console=ttyAMA0 root=/dev/vda"));
  EXPECT_FALSE(t.has("/chosen", "talvo,initrd-start"));
  EXPECT_FALSE(t.has("/chosen", "talvo,initrd-end"));
  expect_stub_properties(t);
  EXPECT_EQ(t.reservations(), 0);
  // Packing shrinks the size recorded in the tree, not the allocation: the buffer below is still
  // 512 pages of 4096 bytes, 0x200000 bytes in all.
  EXPECT_LT(t.totalsize(), NEW_FDT_SIZE) << "packed";
  EXPECT_EQ(fw.live_page_ranges(), (std::vector<std::pair<uint64_t, UINTN>>{{fdt, 512}}));
  EXPECT_EQ(fw.allocate_pages_calls().back().type, AllocateMaxAddress);
  EXPECT_EQ(fw.allocate_pages_calls().back().memory_type, EfiLoaderData);
  // The address is handed on as a 32-bit value, so the pages are requested with the last byte of
  // the 32-bit space as their upper limit.
  EXPECT_EQ(fw.allocate_pages_calls().back().address_in, 0xffffffffull);
}

TEST_F(DeviceTree, CommandLineAndInitialRamDisk) {
  struct Row {
    const char* what;
    bool given_tree;  // a tree whose /chosen has initrd bounds
    bool given_bootargs;  // ... and bootargs
    const char* cmdline;
    uint64_t initrd_start, initrd_size;
    const char* bootargs;  // null: absent
    Bytes initrd_start_bytes, initrd_end_bytes;  // empty: absent
  };
  // Text that cannot be mistaken for an address, so a kept bound and a rewritten one are easy to
  // tell apart. "old-start" takes 10 bytes with its NUL, so replacing it by an 8-byte address also
  // changes the property's length.
  const Bytes old_start = with_nul("old-start"), old_end = with_nul("old-end");
  // The end bound is start plus size, both as 64-bit big-endian values: 0x88000000 + 0x400000
  // gives 0x88400000, the bytes 0 0 0 0 88 40 0 0. The last row ends at 0xf0000000 + 0x10000000 =
  // 0x100000000, which a 32-bit sum would wrap to 0.
  const Row rows[] = {
      {"new tree, empty line", false, false, "", 0, 0, nullptr, {}, {}},
      {"new tree, no line", false, false, nullptr, 0, 0, nullptr, {}, {}},
      {"initrd bounds", false, false, "x", 0x88000000, 0x400000, "x",
       {0, 0, 0, 0, 0x88, 0, 0, 0}, {0, 0, 0, 0, 0x88, 0x40, 0, 0}},
      {"line replaces bootargs", true, true, "new args", 0, 0, "new args", old_start, old_end},
      {"empty line keeps bootargs", true, true, "", 0, 0, "old args", old_start, old_end},
      {"line added to a chosen without bootargs", true, false, "a b", 0, 0, "a b", old_start, old_end},
      {"empty line, chosen without bootargs", true, false, "", 0, 0, nullptr, old_start, old_end},
      {"initrd replaces bounds", true, true, "", 0xf0000000, 0x10000000, "old args",
       be64(0xf0000000), be64(0x100000000ull)},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<std::string, std::string>> chosen = {
        {"talvo,initrd-start", "old-start"}, {"talvo,initrd-end", "old-end"},
        {"stdout-path", "serial0"}};
    if (row.given_bootargs) chosen.emplace_back("bootargs", "old args");
    // Built for every row, but passed on only where given_tree is set; the other rows start from a
    // null tree with size 0.
    const Bytes given = make_tree({}, chosen, true);
    uint32_t fdt = 0;
    ASSERT_EQ(build_device_tree_for_kernel(&fdt, row.cmdline, row.initrd_start, row.initrd_size,
                                           row.given_tree ? given.data() : nullptr,
                                           row.given_tree ? given.size() : 0),
              EFI_SUCCESS)
        << row.what;
    TreeView t(reinterpret_cast<void*>(fdt));
    if (row.bootargs == nullptr) {
      EXPECT_FALSE(t.has("/chosen", "bootargs")) << row.what;
    } else {
      EXPECT_EQ(t.prop("/chosen", "bootargs"), with_nul(row.bootargs)) << row.what;
    }
    // An empty start stands for both bounds being absent, since the two are written or left out
    // together.
    if (row.initrd_start_bytes.empty()) {
      EXPECT_FALSE(t.has("/chosen", "talvo,initrd-start")) << row.what;
      EXPECT_FALSE(t.has("/chosen", "talvo,initrd-end")) << row.what;
    } else {
      EXPECT_EQ(t.prop("/chosen", "talvo,initrd-start"), row.initrd_start_bytes) << row.what;
      EXPECT_EQ(t.prop("/chosen", "talvo,initrd-end"), row.initrd_end_bytes) << row.what;
    }
    if (row.given_tree) {
      // The node is the given one: what the stub does not write stays, and
      // the root keeps its own cells.
      EXPECT_EQ(t.str("/chosen", "stdout-path"), std::string("serial0", 8)) << row.what;
      EXPECT_EQ(t.prop("/", "#address-cells"), be32(1)) << row.what;
      EXPECT_EQ(t.str("/", "model"), std::string("test board", 11)) << row.what;
    }
    expect_stub_properties(t);
    // The fake firmware lives through the whole loop, so each row gives back its tree's full
    // buffer, not just the packed size.
    free_pages(NEW_FDT_SIZE, fdt);
  }
}

TEST_F(DeviceTree, TreeWithoutChosenGetsOneAndLosesItsReservations) {
  const Bytes given = make_tree({{0x80000000, 0x1000}, {0x90000000, 0x2000}, {0x9f000000, 0x100}},
                                {}, false);
  ASSERT_EQ(TreeView(given.data()).reservations(), 3);
  uint32_t fdt = 0;
  // The given size is 0, which skips the length check, so the three reservations reach the copy
  // and have to be removed there.
  ASSERT_EQ(build_device_tree_for_kernel(&fdt, "a", 0, 0, given.data(), 0), EFI_SUCCESS);
  TreeView t(reinterpret_cast<void*>(fdt));
  EXPECT_EQ(t.reservations(), 0);
  EXPECT_EQ(t.prop("/chosen", "bootargs"), with_nul("a"));
  expect_stub_properties(t);
}

TEST_F(DeviceTree, GivenTreeChecks) {
  const Bytes tree = make_tree({}, {}, true);
  Bytes bad = tree;
  bad[0] = 0;  // magic
  // A tree larger than the new tree's buffer.
  const std::string big(NEW_FDT_SIZE, 'x');
  // The property alone fills the new tree's buffer, so the copy cannot fit. The writer gets 8192
  // bytes more to hold the property together with the tree's own structure.
  const Bytes huge = make_tree({}, {{"big", big}}, true, NEW_FDT_SIZE + 8192);
  const Bytes unterminated = without_reservation_terminator(tree);
  ASSERT_LT(TreeView(unterminated.data()).reservations(), 0);
  const std::string construct = "EFI stub: ERROR: Unable to construct new device tree.\n";
  struct Row {
    const char* what;
    const Bytes* fdt;
    uint32_t size;
    EFI_STATUS status;
    std::string messages;
  };
  const uint32_t total = static_cast<uint32_t>(tree.size());
  // The size is the number of bytes the caller has, compared with the tree's totalsize: equal or
  // larger passes, one byte less is truncated. The oversized tree is given with 0, so it fails
  // later, in the copy, and prints only the general message.
  const Row rows[] = {
      {"size equal to totalsize", &tree, total, EFI_SUCCESS, ""},
      {"size larger", &tree, total + 100, EFI_SUCCESS, ""},
      {"size 0 skips the check", &tree, 0, EFI_SUCCESS, ""},
      {"one byte short", &tree, total - 1, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Truncated device tree! foo!\n" + construct},
      {"bad header", &bad, total, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Device Tree header not valid!\n" + construct},
      {"larger than the buffer", &huge, 0, EFI_LOAD_ERROR, construct},
      // Copied, its map's error count would make a negative block size.
      {"reservation map without its terminator", &unterminated, total, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Device Tree header not valid!\n" + construct},
  };
  for (const Row& row : rows) {
    fw.clear_console();
    uint32_t fdt = 0;
    EXPECT_EQ(build_device_tree_for_kernel(&fdt, "", 0, 0, row.fdt->data(), row.size), row.status)
        << row.what;
    EXPECT_EQ(console(), row.messages) << row.what;
    // Success leaves exactly one page range, which the row frees; a failure must have given the
    // buffer back already, so both paths meet at zero below.
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(tree_pages_held(), 1u) << row.what;
      free_pages(NEW_FDT_SIZE, fdt);
    }
    EXPECT_EQ(tree_pages_held(), 0u) << row.what;
  }
  EXPECT_EQ(placed.bad_frees(), 0u);
}

TEST_F(DeviceTree, NoPagesForTheNewTree) {
  fw.allocate_pages_status = EFI_OUT_OF_RESOURCES;
  uint32_t fdt = 0;
  EXPECT_EQ(build_device_tree_for_kernel(&fdt, "", 0, 0, nullptr, 0), EFI_LOAD_ERROR);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for new device tree.\n");
  // The request itself failed, so there is no address to free. The caller sees EFI_LOAD_ERROR, not
  // the firmware's own status.
  EXPECT_TRUE(fw.free_pages_calls().empty());
}

TEST_F(DeviceTree, ExitCallbackWritesTheMapInPlace) {
  uint32_t fdt = 0;
  ASSERT_EQ(build_device_tree_for_kernel(&fdt, "x", 0, 0, nullptr, 0), EFI_SUCCESS);
  const uint32_t size_before = TreeView(reinterpret_cast<void*>(fdt)).totalsize();

  std::vector<EFI_MEMORY_DESCRIPTOR> map = {
      {EfiRuntimeServicesCode, 0x80000000, 0, 1, EFI_MEMORY_RUNTIME},
      {EfiConventionalMemory, 0x80001000, 0, 100, 0},
      {EfiRuntimeServicesData, 0x9fe00000, 0, 512, EFI_MEMORY_RUNTIME},
  };
  EFI_MEMORY_DESCRIPTOR* map_ptr = map.data();
  UINTN map_size = 3 * sizeof(EFI_MEMORY_DESCRIPTOR), desc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  UINTN key = 0, buff_size = map_size;
  UINT32 ver = 1;
  const memory_map_record record = {&map_ptr, &map_size, &desc_size, &ver, &key, &buff_size};
  std::vector<EFI_MEMORY_DESCRIPTOR> list(3);
  // A marker value that the callback has to overwrite with the number of runtime regions it
  // listed.
  uint32_t count = 99;
  exit_callback_context context = {list.data(), &count, fdt, 3 * sizeof(EFI_MEMORY_DESCRIPTOR)};

  ASSERT_EQ(patch_memory_map_properties(record, &context), EFI_SUCCESS);
  TreeView t(reinterpret_cast<void*>(fdt));
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-start"), be64(reinterpret_cast<uintptr_t>(map_ptr)));
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-size"), be32(120));
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-size"), be32(40));
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-ver"), be32(1));
  EXPECT_EQ(t.totalsize(), size_before) << "in place";
  EXPECT_EQ(count, 2u);
  // Virtual addresses are given out from 0x20000000 to the runtime regions only. The first takes
  // one page there; the second is 2 MiB long and 2 MiB aligned, so it moves up from 0x20001000 to
  // the next 2 MiB boundary, 0x20200000. The conventional entry between them is left out of the
  // list.
  EXPECT_EQ(map[0].VirtualStart, 0x20000000u);
  EXPECT_EQ(map[2].VirtualStart, 0x20200000u);
  EXPECT_EQ(list[1].PhysicalStart, 0x9fe00000u);

  // No "/chosen", or a property that cannot be written in place.
  const Bytes no_chosen = make_tree({}, {}, false);
  context.new_fdt_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(no_chosen.data()));
  EXPECT_EQ(patch_memory_map_properties(record, &context), EFI_LOAD_ERROR);
  // "abc" with its NUL is 4 bytes where the map address needs 8, so the in-place write is refused
  // instead of resizing the tree.
  Bytes short_prop = make_tree({}, {{"talvo,uefi-mmap-start", "abc"}}, true);
  context.new_fdt_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(short_prop.data()));
  EXPECT_EQ(patch_memory_map_properties(record, &context), EFI_LOAD_ERROR);
  // The one request is the tree's own, made before the callback. An allocation inside it could
  // change the memory map and make the key just read for ExitBootServices stale.
  EXPECT_EQ(fw.allocate_pages_calls().size(), 1u) << "the callback allocates nothing";
  EXPECT_EQ(fw.pool_allocation_count(), 0u);
}

}  // namespace
