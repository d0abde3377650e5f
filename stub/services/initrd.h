// The initial RAM disk from whatever offers Load File 2 on the kernel's
// initrd media device path.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// A vendor media node naming TALVO_EFI_INITRD_MEDIA_GUID, then the end of
// the path.
struct initrd_device_path {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID vendor_guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(offsetof(initrd_device_path, vendor_guid) == 4, "initrd device path layout");
static_assert(offsetof(initrd_device_path, end) == 20, "initrd device path layout");
static_assert(sizeof(initrd_device_path) == 24, "initrd device path layout");

extern const initrd_device_path initrd_media_device_path;

// Has the provider on initrd_media_device_path fill whole pages of loader
// data at or below hard_limit.  On EFI_SUCCESS stores the pages' address,
// the size delivered and the size the pages were allocated for, by which
// they are given back (the size the provider announced, larger than the
// size delivered when it delivers less), or 0, 0 and 0 when nothing offers
// an initial RAM disk; on failure stores nothing
// (EFI_LOAD_ERROR for a provider that does not answer the size query as
// asked or fails the load).  The loaded image and the soft limit are not
// used.
EFI_STATUS load_initrd_from_device_path(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                        uint32_t* load_addr, uint32_t* load_size,
                                        uint32_t soft_limit, uint32_t hard_limit,
                                        uint32_t* block_size);

}  // namespace stub
