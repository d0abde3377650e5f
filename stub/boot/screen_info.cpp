/*
 * Keeps a pool block and its configuration-table entry in step, so that a failed install leaves
 * neither behind.
 */
#include "stub/boot/screen_info.h"

#include "lib/lib.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/system_table.h"

namespace stub {

screen_info_record* alloc_screen_info_table() {
  EFI_BOOT_SERVICES* bs = boot_services();
  void* block = nullptr;
  if (efi_error(bs->AllocatePool(EfiRuntimeServicesData, sizeof(screen_info_record), &block))) {
    return nullptr;
  }
  // Pool memory arrives with undefined contents, so it is cleared before the table exposes it.
  memset(block, 0, sizeof(screen_info_record));
  if (efi_error(bs->InstallConfigurationTable(&TALVO_EFI_SCREEN_INFO_TABLE_GUID, block))) {
    bs->FreePool(block);
    return nullptr;
  }
  return static_cast<screen_info_record*>(block);
}

void free_screen_info_table(screen_info_record* si) {
  if (si == nullptr) return;
  EFI_BOOT_SERVICES* bs = boot_services();
  // Installing null removes the entry; freeing first would leave it pointing at released memory.
  bs->InstallConfigurationTable(&TALVO_EFI_SCREEN_INFO_TABLE_GUID, nullptr);
  bs->FreePool(si);
}

}  // namespace stub
