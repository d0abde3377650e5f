// Lookup in the firmware's configuration-table array.
#pragma once

#include "stub/support/uefi.h"

namespace stub {

// The VendorTable of the first entry registered under guid, or null.
void* get_configuration_table(EFI_GUID guid);

}  // namespace stub
