// Files named by an option word in the load options ("dtb=" for device-tree
// files), read from the image's own volume into one block of pages.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// Units of a path taken from the options (one more holds the terminator).
constexpr uint32_t FILE_NAME_MAX_UNITS = 255;
// The fixed part of the file information and room for a 256-unit name.
constexpr uint32_t FILE_INFO_BUFFER_SIZE = 0x250;

// Reads every file named after an occurrence of the option word (given with
// its length in bytes) in the image's load options, in the order of the
// occurrences, one after the other into one block of whole pages of loader
// data below soft_limit (tried first when it is below hard_limit) or
// hard_limit.  On EFI_SUCCESS stores the block's base (0 when nothing was
// allocated) and the total size (0 when nothing was loaded); on failure
// frees what it took, leaves both outputs untouched and returns the failed
// step's status.
EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                      const CHAR16* option, int32_t option_size,
                                      uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* load_addr, uint32_t* load_size);

// Called with the working copies of the load options before they are
// scanned; changes nothing.
void load_options_hook(const void** load_options, uint32_t* load_options_size);

}  // namespace stub
