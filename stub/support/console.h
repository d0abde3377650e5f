// Text output to the firmware console: the stub's leveled message printer
// and the UTF-8 to UTF-16 writer beneath it.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

// Level markers: byte 0x01 and a digit at the start of a message.  A
// leveled message prints only when its level is below log_level, after
// "EFI stub: ".
#define MSG_SOH "\001"
#define MSG_ERROR MSG_SOH "3"
#define MSG_WARNING MSG_SOH "4"
#define MSG_INFO MSG_SOH "6"
#define MSG_DEBUG MSG_SOH "7"
// Continues a line: no prefix, no level test.
#define MSG_CONTINUATION MSG_SOH "c"

namespace stub {

// Formats a message into 256 bytes and writes it.  Returns 0 when the level
// test suppressed it, -1 when it was cut to 255 characters (and marked with
// "[Message truncated]\n"), else the formatted length.
int32_t console_print(const char* fmt, ...);

// Writes NUL-terminated UTF-8 text as UTF-16 with a carriage return before
// every line feed, whatever log_level is.  Invalid bytes come out as
// Latin-1 units.
void console_write_utf8(const char* text);

// One OutputString call on the system table's ConOut.
EFI_STATUS console_output_string(const CHAR16* text);

}  // namespace stub
