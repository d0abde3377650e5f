// The device tree handed to the kernel: a copy of the tree in use (or a new
// empty one) with no memory reservations and the stub's "/chosen"
// properties, whose memory-map values are filled in at the exit.
#pragma once

#include <stdint.h>

#include "stub/boot/exit_boot_services.h"
#include "stub/support/memory.h"
#include "stub/support/uefi.h"

namespace stub {

// Pages of loader data the new tree is built in.
constexpr uint32_t NEW_FDT_SIZE = 0x200000;

// The firmware's device-tree configuration table when its header is valid
// (*size then receives its total size), else null.
const void* device_tree_from_config_table(uint32_t* size);

// Allocates and builds the kernel's tree; *new_fdt_addr receives its address
// as soon as it is allocated.  Returns EFI_SUCCESS, or EFI_LOAD_ERROR with
// the tree's pages freed and the messages printed.
EFI_STATUS build_device_tree_for_kernel(uint32_t* new_fdt_addr, const char* cmdline,
                                        uint64_t initrd_addr, uint64_t initrd_size,
                                        const void* fdt, uint32_t fdt_size);

// The exit callback: assigns the runtime virtual addresses of the map just
// read and writes its location into the tree's "/chosen" in place.
// EFI_SUCCESS or EFI_LOAD_ERROR.
EFI_STATUS patch_memory_map_properties(const memory_map_record& map,
                                       exit_callback_context* context);

}  // namespace stub
