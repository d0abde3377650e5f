// The screen-information table: made, installed, filled and withdrawn
// again, and never left half-installed.
#include <string.h>

#include <vector>

#include "stub/boot/screen_info.h"
#include "stub/services/graphics_output.h"
#include "stub/support/kernel_guids.h"
#include "tests/fakefw/fake_graphics.h"
#include "tests/stub-support/stub_test.h"

namespace {

using stub::alloc_screen_info_table;
using stub::free_screen_info_table;
using stub::screen_info_record;

// The table registered for the screen description, or null.
void* screen_table(const fakefw::FakeFirmware& fw) {
  // Takes the firmware as an argument because the lifecycle test builds its own for each row and
  // has no fixture.
  for (const EFI_CONFIGURATION_TABLE& t : fw.configuration_tables()) {
    if (memcmp(&t.VendorGuid, &TALVO_EFI_SCREEN_INFO_TABLE_GUID, sizeof(EFI_GUID)) == 0) {
      return t.VendorTable;
    }
  }
  return nullptr;
}

class StubScreenInfo : public stub_test::FirmwareTest {
 protected:
  void* installed() const { return screen_table(fw); }
};

// Pool blocks that come back full of 0xA5, so that a missing zero fill shows.
EFI_STATUS (*real_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**) = nullptr;
// The real function must be saved in real_allocate_pool before this one is hooked in, since it
// forwards there. Only a successful call is filled, because a failed one gives no block to write
// to.
EFI_STATUS DirtyAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  const EFI_STATUS status = real_allocate_pool(type, size, buffer);
  if (status == EFI_SUCCESS) memset(*buffer, 0xA5, size);
  return status;
}

// Stands in for installing and for withdrawing alike: UEFI removes a table through the same call,
// with a null table pointer.
EFI_STATUS RefusingInstall(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

// The block must be runtime services data, a type the operating system preserves after boot
// services end. Since the pool hands out 0xA5 bytes, 64 zeros can only come from the stub clearing
// the record.
TEST_F(StubScreenInfo, AllocatedZeroedAndInstalled) {
  real_allocate_pool = fw.boot_services().AllocatePool;
  fw.boot_services().AllocatePool = DirtyAllocatePool;
  screen_info_record* si = alloc_screen_info_table();
  ASSERT_NE(si, nullptr);
  EFI_MEMORY_TYPE type;
  size_t size = 0;
  ASSERT_TRUE(fw.pool_block(si, &type, &size));
  EXPECT_EQ(type, EfiRuntimeServicesData);
  EXPECT_EQ(size, 64u);
  const std::vector<uint8_t> zeros(64, 0);
  EXPECT_EQ(memcmp(si, zeros.data(), 64), 0);
  EXPECT_EQ(installed(), si);
}

// Either step may fail: the pool allocation, or the installation after it. In the second case the
// block already exists and must be freed before null is returned. Both failures stay silent on the
// console.
TEST_F(StubScreenInfo, FailuresLeaveNothingBehind) {
  struct Row {
    const char* what;
    bool fail_pool, refuse_install;
  };
  const Row rows[] = {
      {"pool exhausted", true, false},
      {"install refused", false, true},
  };
  const auto install = fw.boot_services().InstallConfigurationTable;
  for (const Row& row : rows) {
    // Set anew for each row, so the pool row runs with the genuine install function and fails for
    // its own reason alone.
    fw.boot_services().InstallConfigurationTable = row.refuse_install ? RefusingInstall : install;
    if (row.fail_pool) fw.fail_pool_allocation(0);
    EXPECT_EQ(alloc_screen_info_table(), nullptr) << row.what;
    EXPECT_EQ(fw.live_pool_blocks(), 0u) << row.what;
    EXPECT_EQ(installed(), nullptr) << row.what;
    EXPECT_EQ(fw.output_calls().size(), 0u) << row.what;
  }
}

TEST_F(StubScreenInfo, FreeOfNoneDoesNothing) {
  int other = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &other);
  fw.boot_services().InstallConfigurationTable = RefusingInstall;  // must not be called
  // With a null function pointer, any attempt to free would crash the test.
  fw.boot_services().FreePool = nullptr;
  free_screen_info_table(nullptr);
  EXPECT_EQ(fw.configuration_tables().size(), 1u);
}

// Withdrawal goes by GUID, so the unrelated device tree entry has to survive with its pointer
// intact.
TEST_F(StubScreenInfo, FreeWithdrawsAndFrees) {
  int other = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &other);
  screen_info_record* si = alloc_screen_info_table();
  ASSERT_NE(si, nullptr);
  free_screen_info_table(si);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
  EXPECT_EQ(fw.bad_frees(), 0u);
  // An assertion rather than an expectation, because the next line indexes the first entry.
  ASSERT_EQ(fw.configuration_tables().size(), 1u);
  EXPECT_EQ(fw.configuration_tables()[0].VendorTable, &other);
}

TEST_F(StubScreenInfo, FreedEvenWhenTheRemovalFails) {
  screen_info_record* si = alloc_screen_info_table();
  ASSERT_NE(si, nullptr);
  // Hooked in only after the allocation, which uses the same service and would otherwise return
  // null. A refused removal must neither keep the block from being freed nor print anything.
  fw.boot_services().InstallConfigurationTable = RefusingInstall;
  free_screen_info_table(si);
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
  EXPECT_EQ(fw.bad_frees(), 0u);
  EXPECT_EQ(fw.output_calls().size(), 0u);
}

// The boot sequence's use: allocate, let the set-up fill it, and withdraw
// it when the set-up fails or a later step gives up.
TEST(StubScreenInfoLifecycle, AroundTheGraphicsSetUp) {
  struct Row {
    const char* what;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    bool later_step_fails;
    bool stays;
  };
  const Row rows[] = {
      {"set-up succeeds, boot goes on", PixelRedGreenBlueReserved8BitPerColor, false, true},
      {"set-up fails: no usable instance", PixelBltOnly, false, false},
      {"set-up succeeds, a later step fails", PixelRedGreenBlueReserved8BitPerColor, true, false},
  };
  for (const Row& row : rows) {
    // The row that succeeds leaves its table installed, so every row needs fresh firmware. The
    // graphics object is declared later and is therefore destroyed before the firmware it refers
    // to.
    fakefw::FakeFirmware fw;
    stub_test::reset_stub_flags();
    fakefw::FakeGraphicsOutput gop(fw, {{800, 600, row.format, {}, 0}}, 0, true);
    UINTN size = 0;
    // With no buffer and a size of 0, LocateHandle reports the number of bytes the handle list
    // needs. The set-up below takes that size.
    ASSERT_EQ(fw.boot_services().LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                              nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    screen_info_record* si = alloc_screen_info_table();
    ASSERT_NE(si, nullptr) << row.what;
    // A mode that is PixelBltOnly has no linear frame buffer to describe, so this row's set-up
    // fails and the table is withdrawn here.
    if (efi_error(stub::setup_graphics_output(si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size))) {
      free_screen_info_table(si);
      // Clearing the pointer keeps the later-step branch from freeing the same record twice.
      si = nullptr;
    }
    if (si != nullptr && row.later_step_fails) {
      free_screen_info_table(si);
      si = nullptr;
    }
    EXPECT_EQ(screen_table(fw) != nullptr, row.stays) << row.what;
    // The one block allowed to remain is the record itself; whatever else the set-up takes from
    // the pool must be back by now.
    EXPECT_EQ(fw.live_pool_blocks(), row.stays ? 1u : 0u) << row.what;
    // The record may be read only in this case, as the other rows have freed it and hold null.
    if (row.stays) {
      EXPECT_EQ(screen_table(fw), si) << row.what;
      EXPECT_EQ(si->width, 800) << row.what;
      EXPECT_EQ(si->video_type, stub::SCREEN_INFO_VIDEO_TYPE_FIRMWARE) << row.what;
    }
  }
}

}  // namespace
