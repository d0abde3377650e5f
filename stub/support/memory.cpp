#include "stub/support/memory.h"

#include "stub/support/system_table.h"

namespace stub {

uint32_t pages_for(uint32_t size) { return (size >> EFI_PAGE_SHIFT) + ((size & 0xFFF) != 0); }

EFI_STATUS read_memory_map(const memory_map_record& record) {
  EFI_BOOT_SERVICES* bs = boot_services();
  *record.desc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  *record.map_size = MEMORY_MAP_INITIAL_SLOTS * *record.desc_size;
  *record.buff_size = *record.map_size;

  for (uint32_t attempt = 0; attempt < MEMORY_MAP_MAX_ATTEMPTS; ++attempt) {
    EFI_MEMORY_DESCRIPTOR* buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, *record.map_size,
                                         reinterpret_cast<void**>(&buffer));
    if (efi_error(status)) return status;

    UINTN key = 0;
    UINT32 version = 0;
    *record.desc_size = 0;
    status = bs->GetMemoryMap(record.map_size, buffer, &key, record.desc_size, &version);
    if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
      bs->FreePool(buffer);
      return status;
    }
    // A map handed back with a stride shorter than a descriptor (0 included)
    // cannot be walked, and one larger than the buffer would be read past its
    // end.  (On "too small" the firmware need report only the size: the
    // stride it gives there only sizes the slack.)
    if (status == EFI_SUCCESS && (*record.desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
                                  *record.map_size > *record.buff_size)) {
      bs->FreePool(buffer);
      return EFI_INVALID_PARAMETER;
    }
    if (status == EFI_SUCCESS &&
        (*record.buff_size - *record.map_size) / *record.desc_size >= MEMORY_MAP_SLACK_SLOTS) {
      if (record.key_ptr != nullptr) *record.key_ptr = key;
      if (record.desc_ver != nullptr) *record.desc_ver = version;
      *record.map = buffer;
      return EFI_SUCCESS;
    }

    // Too small, or too little room to spare: try again with the size the
    // firmware reported and room for MEMORY_MAP_SLACK_SLOTS more.
    bs->FreePool(buffer);
    const UINTN grown = *record.map_size + MEMORY_MAP_SLACK_SLOTS * *record.desc_size;
    if (grown < *record.map_size) return EFI_OUT_OF_RESOURCES;
    *record.map_size = grown;
    *record.buff_size = grown;
  }
  return EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* addr, uint32_t max) {
  // No whole page lies at or below a limit under 0xFFF, and no pages hold
  // nothing: neither reaches the firmware, whose limit would otherwise wrap
  // to the top of memory.
  if (max < EFI_PAGE_SIZE - 1) return EFI_NOT_FOUND;
  if (size == 0) return EFI_INVALID_PARAMETER;

  // The limit rounded down to the last byte of a whole page.
  EFI_PHYSICAL_ADDRESS address = ((static_cast<uint64_t>(max) + 1) & ~0xFFFull) - 1;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                     pages_for(size), &address);
  if (status == EFI_SUCCESS) *addr = static_cast<uint32_t>(address);
  return status;
}

void free_pages(uint32_t size, uint32_t addr) {
  if (size == 0) return;
  boot_services()->FreePages(addr, pages_for(size));
}

}  // namespace stub
