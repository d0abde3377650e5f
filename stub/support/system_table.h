// The firmware system table that every firmware call of the stub goes
// through.  The entry point stores it once, before anything else runs; host
// tests point it at a fake firmware.
#pragma once

#include "stub/support/uefi.h"

// Declared hidden as well as defined so: the image is linked without a
// dynamic linker, and code compiled position independent then reaches these
// globals relative to the program counter instead of through a GOT slot.
#pragma GCC visibility push(hidden)

namespace stub {

extern EFI_SYSTEM_TABLE* system_table;

inline EFI_BOOT_SERVICES* boot_services() { return system_table->BootServices; }

}  // namespace stub

#pragma GCC visibility pop
