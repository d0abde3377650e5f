#include "stub/services/secure_boot.h"

#include "stub/support/console.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi.h"

namespace stub {
namespace {

constexpr char16_t SECURE_BOOT_NAME[] = u"SecureBoot";
constexpr char16_t SETUP_MODE_NAME[] = u"SetupMode";
constexpr char16_t MOK_SB_STATE_NAME[] = u"MokSBStateRT";

// One byte of the variable.  The data size is in and out: every call gets
// a size of one byte afresh, so that a longer variable met before cannot
// make a later call write past its byte.
EFI_STATUS read_variable_byte(const char16_t* name, const EFI_GUID& vendor, UINT32* attributes,
                              UINT8* value) {
  UINTN size = sizeof *value;
  return system_table->RuntimeServices->GetVariable(reinterpret_cast<const CHAR16*>(name), &vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  UINT8 secure_boot = 0;
  EFI_STATUS status = read_variable_byte(SECURE_BOOT_NAME, EFI_GLOBAL_VARIABLE, nullptr,
                                         &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (efi_error(status)) {
    console_print(MSG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNDETERMINED;
  }

  // A failed read leaves the byte at 0: not in setup mode.
  UINT8 setup_mode = 0;
  read_variable_byte(SETUP_MODE_NAME, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

  // Only a volatile "MokSBStateRT" of 1 counts: it was set during this
  // boot, where a stored one may be left from any earlier boot.
  UINT32 attributes = 0;
  UINT8 mok_state = 0;
  status = read_variable_byte(MOK_SB_STATE_NAME, MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state);
  if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
    return SECURE_BOOT_DISABLED;
  }

  console_print(MSG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}

}  // namespace stub
