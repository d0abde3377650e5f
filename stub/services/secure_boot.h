// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

#include <stdint.h>

namespace stub {

enum secure_boot_state : uint32_t {
  // "SecureBoot" could not be read, for a reason other than its absence.
  SECURE_BOOT_UNDETERMINED = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot" and "SetupMode", and "MokSBStateRT" when those say
// enabled: a volatile "MokSBStateRT" of 1 turns the answer to disabled.
// Prints an error when the state is undetermined and a notice when it is
// enabled.
secure_boot_state query_secure_boot_state();

}  // namespace stub
