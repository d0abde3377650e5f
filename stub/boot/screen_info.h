// The configuration table through which the kernel finds the screen
// description: made and installed before the graphics set-up fills it,
// withdrawn when that set-up fails or the boot gives up.
#pragma once

#include "stub/services/screen_info_record.h"

namespace stub {

// A zero-filled record of runtime-services data, installed under
// TALVO_EFI_SCREEN_INFO_TABLE_GUID; null when the pool is exhausted or the
// install is refused, and then nothing stays allocated or installed.
screen_info_record* alloc_screen_info_table();

// Removes the table entry (whatever the firmware answers) and frees the
// record.  Null does nothing.
void free_screen_info_table(screen_info_record* si);

}  // namespace stub
