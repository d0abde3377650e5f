// Waiting for a key on the firmware console, with a time limit.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// Waits until a key is pressed or microseconds have passed.  A key first:
// ReadKeyStroke's status, the key in *key.  Time first: EFI_TIMEOUT, *key
// untouched.  No ConIn: EFI_UNSUPPORTED.  Otherwise the failing service's
// status.  The timer event never outlives the call.
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);

}  // namespace stub
