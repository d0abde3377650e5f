/*
 * Takes the machine out of boot services and gives the runtime regions their virtual addresses.
 * update_fdt_and_exit_boot_services reads the map once to get a buffer for the runtime list,
 * builds the device tree while allocation is possible, then lets exit_boot_services_with_retry
 * read the final map. The callback fills the list and the tree from that map just before its key
 * is used. The reads share one record of pointers to the caller's locals, so a later read replaces
 * the earlier sizes and key. SetVirtualAddressMap comes last, after the exit.
 */
#include "stub/boot/exit_boot_services.h"

#include "lib/lib.h"
#include "stub/boot/device_tree.h"
#include "stub/services/pci.h"
#include "stub/support/console.h"
#include "stub/support/options.h"
#include "stub/support/system_table.h"

namespace stub {

// Set in update_fdt_and_exit_boot_services, which also frees the buffer if the tree or the exit
// fails.
EFI_MEMORY_DESCRIPTOR* runtime_map = nullptr;
uint32_t runtime_map_count = 0;

namespace {

constexpr uint64_t ALIGN_2MIB = 0x200000;
constexpr uint64_t ALIGN_64KIB = 0x10000;

// The alignment must be a power of two. 0x20001234 to 64 KiB: 0x20001233 | 0xffff is 0x2000ffff,
// plus 1 is 0x20010000. An aligned value comes back unchanged.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return ((value - 1) | (alignment - 1)) + 1;
}

// Descriptors are spaced by the size the firmware reports, which may exceed the structure's, so
// offsets are in bytes.
EFI_MEMORY_DESCRIPTOR* descriptor_at(EFI_MEMORY_DESCRIPTOR* map, UINTN offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(map) + offset);
}

}  // namespace

EFI_STATUS assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size,
                                            UINTN desc_size, EFI_MEMORY_DESCRIPTOR* list,
                                            UINTN capacity, uint32_t* count) {
  // A local copy, so a repeated call lays the regions out from the same start.
  uint64_t base = runtime_virtual_base;
  *count = 0;
  for (UINTN offset = 0; offset < map_size; offset += desc_size) {
    EFI_MEMORY_DESCRIPTOR* d = descriptor_at(map, offset);
    if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    d->VirtualStart = d->PhysicalStart;
    // The list stays empty here, and SetVirtualAddressMap is skipped later under the same option.
    if (opt_no_virtual_map) continue;
    if (!flat_runtime_mapping) {
      // Virtual and physical addresses keep the same offset within 64 KiB. From base 0x20000000,
      // five pages at 0x9f7e3000 give in_64k 0x3000 and size 0x8000, so the region goes to
      // 0x20003000 and base moves to 0x20008000. A 2 MiB region at 0x9f800000 would then go to
      // 0x20200000.
      const uint64_t in_64k = d->PhysicalStart & (ALIGN_64KIB - 1);
      const uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + in_64k;
      const bool large_and_aligned = size >= ALIGN_2MIB && (d->PhysicalStart & (ALIGN_2MIB - 1)) == 0;
      base = align_up(base, large_and_aligned ? ALIGN_2MIB : ALIGN_64KIB);
      d->VirtualStart = base + in_64k;
      base += size;
    }
    // The list was sized by an earlier read of the map, which may have had
    // fewer runtime regions: never write past it.
    if ((*count + 1) * static_cast<uint64_t>(desc_size) > capacity) return EFI_BUFFER_TOO_SMALL;
    memcpy(descriptor_at(list, *count * desc_size), d, desc_size);
    ++*count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image, const memory_map_record& map,
                                         exit_callback_context* context,
                                         exit_boot_services_callback callback) {
  EFI_BOOT_SERVICES* bs = boot_services();
  // Once, before the first read: on the retry the map must stay as read.
  if (opt_disable_pci_dma) disable_pci_bridge_bus_mastering();
  EFI_STATUS status = read_memory_map(map);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    bs->FreePool(*map.map);
    return status;
  }

  status = bs->ExitBootServices(image, *map.key_ptr);
  // Success leaves here as well as the other errors; a stale key alone goes on to the retry.
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was read.  Nothing may be allocated or freed
  // any more: read it again into the same buffer, at its full size.
  *map.map_size = *map.buff_size;
  status = bs->GetMemoryMap(map.map_size, *map.map, map.key_ptr, map.desc_size, map.desc_ver);
  if (status != EFI_SUCCESS) return status;

  // The new map may differ, so the runtime list and the tree's map values have to be written
  // again.
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return bs->ExitBootServices(image, *map.key_ptr);
}

EFI_STATUS update_fdt_and_exit_boot_services(EFI_HANDLE image, uint32_t* new_fdt_addr,
                                             uint64_t initrd_addr, uint64_t initrd_size,
                                             const char* cmdline, const void* fdt,
                                             uint32_t fdt_size) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, key = 0, buff_size = 0;
  UINT32 desc_ver = 0;
  memory_map_record record = {&map, &map_size, &desc_size, &desc_ver, &key, &buff_size};

  EFI_STATUS status = read_memory_map(record);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  console_print(MSG_INFO "Exiting boot services...\n");

  // The first read's buffer becomes the runtime list; the exit's reads go
  // into buffers of their own.
  runtime_map = map;
  // Saved now because the exit's read overwrites buff_size through the record, while the list's
  // buffer keeps its first size.
  const UINTN runtime_map_capacity = buff_size;
  EFI_MEMORY_DESCRIPTOR* final_map = nullptr;
  record.map = &final_map;

  EFI_BOOT_SERVICES* bs = boot_services();
  if (build_device_tree_for_kernel(new_fdt_addr, cmdline, initrd_addr, initrd_size, fdt,
                                   fdt_size) != EFI_SUCCESS) {
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  // The tree must be built first: *new_fdt_addr is copied here by value.
  exit_callback_context context = {runtime_map, &runtime_map_count, *new_fdt_addr,
                                   runtime_map_capacity};
  runtime_map_count = 0;
  status = exit_boot_services_with_retry(image, record, &context, patch_memory_map_properties);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Exit boot services failed.\n");
    free_pages(NEW_FDT_SIZE, *new_fdt_addr);
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: no console, no allocation from here on.
  if (opt_no_virtual_map) return EFI_SUCCESS;
  status = system_table->RuntimeServices->SetVirtualAddressMap(
      runtime_map_count * desc_size, desc_size, desc_ver, runtime_map);
  // Not fatal, since the caller's cleanup needs boot services. The final map, which the tree
  // points the kernel to, has its runtime addresses cleared so that it shows none the firmware did
  // not accept.
  if (status != EFI_SUCCESS) {
    for (UINTN offset = 0; offset < map_size; offset += desc_size) {
      EFI_MEMORY_DESCRIPTOR* d = descriptor_at(final_map, offset);
      if ((d->Attribute & EFI_MEMORY_RUNTIME) != 0) d->VirtualStart = 0;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace stub
