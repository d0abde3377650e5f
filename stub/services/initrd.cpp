#include "stub/services/initrd.h"

#include "stub/support/console.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/memory.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi/load_file2.h"

namespace stub {

const initrd_device_path initrd_media_device_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
    TALVO_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

// Where the initial RAM disk comes from: the handle's interface and the part
// of the media path that the handle's own path leaves over.  EFI_NOT_FOUND
// when nothing offers it.
EFI_STATUS find_initrd_provider(EFI_LOAD_FILE2_PROTOCOL** load_file2,
                                EFI_DEVICE_PATH_PROTOCOL** remainder) {
  EFI_BOOT_SERVICES* bs = boot_services();
  // The firmware moves the pointer along the path; it writes nothing into it.
  *remainder = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, remainder, &handle);
  if (efi_error(status)) return status;
  return bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                            reinterpret_cast<void**>(load_file2));
}

EFI_STATUS no_initrd(uint32_t* load_addr, uint32_t* load_size, uint32_t* block_size) {
  *load_addr = 0;
  *load_size = 0;
  *block_size = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd_from_device_path(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                        uint32_t* load_addr, uint32_t* load_size,
                                        uint32_t soft_limit, uint32_t hard_limit,
                                        uint32_t* block_size) {
  (void)image;
  (void)soft_limit;
  if (load_addr == nullptr || load_size == nullptr || block_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_LOAD_FILE2_PROTOCOL* load_file2 = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* remainder = nullptr;
  EFI_STATUS status = find_initrd_provider(&load_file2, &remainder);
  if (status == EFI_NOT_FOUND) return no_initrd(load_addr, load_size, block_size);
  if (efi_error(status)) return status;

  // Only "too small" answers the size query.
  UINTN size = 0;
  if (load_file2->LoadFile(load_file2, remainder, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  uint32_t base = 0;
  status = allocate_pages_below(size, &base, hard_limit);
  if (status == EFI_NOT_FOUND) return no_initrd(load_addr, load_size, block_size);
  if (efi_error(status)) return status;

  // A provider that claims to have delivered more than it was given room
  // for has written past the pages, or will have the kernel read past them.
  UINTN delivered = size;
  void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
  status = load_file2->LoadFile(load_file2, remainder, 0, &delivered, buffer);
  if (efi_error(status) || delivered > size) {
    free_pages(size, base);
    return EFI_LOAD_ERROR;
  }

  *load_addr = base;
  *load_size = delivered;
  *block_size = size;
  console_print(MSG_INFO "Loaded initrd from TALVO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

}  // namespace stub
