// The kernel command line from the image's load options.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

constexpr uint32_t COMMAND_LINE_MAX_LENGTH = 1023;

// Converts the UTF-16 load options (up to their first NUL or line feed) to
// a UTF-8 string of at most 1023 bytes in EfiLoaderData pool memory; a
// longer line is cut before its last unquoted white space.  Stores the
// string's size (length + 1) in *size and returns it, or returns null
// without touching *size when no pool memory could be had.
char* get_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);

}  // namespace stub
