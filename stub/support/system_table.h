// The firmware system table that every firmware call of the stub goes
// through.  The entry point stores it once, before anything else runs; host
// tests point it at a fake firmware.
#pragma once

#include "stub/support/uefi.h"

namespace stub {

extern EFI_SYSTEM_TABLE* system_table;

inline EFI_BOOT_SERVICES* boot_services() { return system_table->BootServices; }

}  // namespace stub
