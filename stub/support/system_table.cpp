/*
 * Holds the shared firmware table pointer, null until stored, which boot_services() dereferences
 * unchecked.
 */
#include "stub/support/system_table.h"

namespace stub {

EFI_SYSTEM_TABLE* system_table = nullptr;

}  // namespace stub
