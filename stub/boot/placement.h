// Where the kernel goes on the firmware path: one block of conventional
// memory taken lowest-first, a 2 MiB-aligned kernel base in or just below
// it, and the region the start-up unpacks into kept.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// Reserves KERNEL_RESERVE_SIZE bytes from KERNEL_RESERVE_OFFSET above a
// 2 MiB-aligned kernel base.  On success *image_addr is the kernel
// destination (base + KERNEL_IMAGE_OFFSET), *image_size 0, *reserve_addr
// and *reserve_size the region kept.
EFI_STATUS place_kernel_image(uint32_t* image_addr, uint32_t* image_size, uint32_t* reserve_addr,
                              uint32_t* reserve_size);

// Allocates size bytes of loader data at the first place in map order, at
// or above min and aligned to align (at least a page), that lies inside one
// conventional-memory descriptor and wholly below 4 GiB (it may end there).
EFI_STATUS allocate_lowest(uint32_t size, uint32_t align, uint32_t* addr, uint32_t min);

// Copies image_size bytes of the image at *image_addr to alloc_size bytes
// of new pages, at preferred_addr if they can be had there, else placed as
// allocate_lowest places them; *image_addr receives the new address.
EFI_STATUS relocate_image(uint32_t* image_addr, uint32_t image_size, uint32_t alloc_size,
                          uint32_t preferred_addr, uint32_t align, uint32_t min);

}  // namespace stub
