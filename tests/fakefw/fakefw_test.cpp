// The fake firmware's own behaviour that later stub tests rely on.
#include <gtest/gtest.h>

#include "stub/support/system_table.h"
#include "tests/fakefw/fakefw.h"
#include "stub/support/uefi/graphics.h"

namespace {

TEST(StubFakeFirmware, InstallsItselfAsTheSystemTable) {
  {
    // The inner scope ends the firmware's life before the last check, so the pointer is seen both
    // set by the constructor and cleared by the destructor.
    fakefw::FakeFirmware fw;
    EXPECT_EQ(stub::system_table, fw.system_table());
    EXPECT_EQ(fw.system_table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  }
  EXPECT_EQ(stub::system_table, nullptr);
}

TEST(StubFakeFirmware, MapKeyChangesWithEveryAllocationAndFree) {
  fakefw::FakeFirmware fw;
  EFI_BOOT_SERVICES& bs = fw.boot_services();
  // The key is read again after each successful step, so each comparison is against the state just
  // before it and not against the first key.
  UINTN key = fw.map_key();
  void* block;
  ASSERT_EQ(bs.AllocatePool(EfiLoaderData, 10, &block), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  key = fw.map_key();
  // On input this is the highest address the block may use; on success the call overwrites it with
  // the block's address.
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  ASSERT_EQ(bs.AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  EXPECT_NE(fw.map_key(), key);
  key = fw.map_key();
  EXPECT_EQ(bs.FreePages(pages, 1), EFI_NOT_FOUND);  // the wrong count is refused
  // The refused call must have left the two-page block live, or this free with the right count
  // would fail too.
  EXPECT_EQ(bs.FreePages(pages, 2), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  key = fw.map_key();
  EXPECT_EQ(bs.FreePool(block), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  // The block is no longer live, so the second free is refused and counted in bad_frees().
  EXPECT_EQ(bs.FreePool(block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.bad_frees(), 1u);
  EXPECT_EQ(fw.live_pool_blocks() + fw.live_page_blocks(), 0u);
}

TEST(StubFakeFirmware, MemoryMapGrowsWithLiveBlocks) {
  fakefw::FakeFirmware fw;
  // Only growth over this starting size is checked, so the test holds whatever descriptors a new
  // firmware begins with.
  const UINTN empty = fw.memory_map_size();
  void* block;
  fw.boot_services().AllocatePool(EfiLoaderData, 10, &block);
  // One live pool block adds one descriptor, and the default descriptor size is 48 bytes.
  EXPECT_EQ(fw.memory_map_size(), empty + 48);
  UINTN size = 0, key = 0, stride = 0;
  UINT32 version = 0;
  // A zero size with no buffer is the size query: the call fails, yet must still fill in the
  // needed size and the descriptor stride.
  EXPECT_EQ(fw.boot_services().GetMemoryMap(&size, nullptr, &key, &stride, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, empty + 48);
  EXPECT_EQ(stride, 48u);
}

TEST(StubFakeFirmware, ConfigurationTablesAddReplaceAndRemove) {
  fakefw::FakeFirmware fw;
  int a = 0, b = 0;
  EFI_BOOT_SERVICES& bs = fw.boot_services();
  EXPECT_EQ(bs.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &a), EFI_SUCCESS);
  EXPECT_EQ(bs.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &b), EFI_SUCCESS);
  // The second install has the same GUID, so it replaces the entry: the count stays 1 and the
  // pointer moves from a to b.
  ASSERT_EQ(fw.system_table()->NumberOfTableEntries, 1u);
  EXPECT_EQ(fw.system_table()->ConfigurationTable[0].VendorTable, &b);
  // A null table removes the GUID's entry; repeating it finds nothing to remove.
  EXPECT_EQ(bs.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
}

TEST(StubFakeFirmware, HandlesByProtocol) {
  fakefw::FakeFirmware fw;
  int gop1 = 0, gop2 = 0;
  // Only the addresses of these serve, as two distinct handles.
  char h1 = 0, h2 = 0;
  EFI_BOOT_SERVICES& bs = fw.boot_services();
  UINTN size = 0;
  EXPECT_EQ(bs.LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_NOT_FOUND);
  fw.install_protocol(&h1, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop1);
  fw.install_protocol(&h2, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop2);
  EXPECT_EQ(bs.LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // The size is in bytes, and must be exactly two handles before the array below is filled.
  ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2];
  EXPECT_EQ(bs.LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, handles),
            EFI_SUCCESS);
  // Handles come back in the order their protocols were installed.
  EXPECT_EQ(handles[0], &h1);
  EXPECT_EQ(handles[1], &h2);
  void* interface = nullptr;
  EXPECT_EQ(bs.HandleProtocol(&h2, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gop2);
  // The handle exists but lacks this protocol, whereas the image handle below carries it without
  // any install here.
  EXPECT_EQ(bs.HandleProtocol(&h2, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(bs.HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &fw.loaded_image());
}

}  // namespace
