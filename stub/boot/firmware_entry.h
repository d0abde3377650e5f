// The image's UEFI entry point and the boot sequence it runs.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// An empty list of memory reservations, left for the kernel under
// TALVO_EFI_MEMRESERVE_TABLE_GUID.
struct memreserve_table {
  UINT32 size;
  UINT32 count;
  UINT64 next;
};
static_assert(sizeof(memreserve_table) == 16, "memreserve_table is 16 bytes");

// The initial RAM disk must end below this: 512 MiB above the image
// address rounded down to 4 MiB, or the top of the 32-bit space where that
// sum would wrap.
constexpr uint32_t INITRD_WINDOW_SIZE = 0x20000000;
uint32_t initrd_ceiling(uint32_t image_addr);

}  // namespace stub

extern "C" {

// Started by the firmware as an EFI application.  Returns only when the
// boot is given up, with the failing step's status.
EFI_STATUS firmware_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// The start-up's firmware path: r0 = kernel destination, r1 = the kernel's
// device tree, r2 = its total size.  Never returns.  (Host tests provide a
// stand-in that records the arguments and ends the test's run.)
[[noreturn]] void startup_from_firmware_stub(uint32_t kernel_destination, uint32_t fdt,
                                             uint32_t fdt_size);

}  // extern "C"
