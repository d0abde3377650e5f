// The exit from boot services, the runtime map handed to
// SetVirtualAddressMap, and the record that carries both to the exit
// callback.
#pragma once

#include <stdint.h>

#include "stub/support/memory.h"
#include "stub/support/uefi.h"

namespace stub {

// Runtime regions go here in the kernel's virtual address space, packed in
// map order, unless flat_runtime_mapping keeps them at their physical
// addresses.
extern uint64_t runtime_virtual_base;
extern uint8_t flat_runtime_mapping;

// Copies of the final map's runtime descriptors, each the descriptor size
// long, with their virtual addresses.  The buffer is the exit's first map
// read; its capacity is that read's buffer size.
extern EFI_MEMORY_DESCRIPTOR* runtime_map;
extern uint32_t runtime_map_count;

struct exit_callback_context {
  EFI_MEMORY_DESCRIPTOR* runtime_map;
  uint32_t* runtime_map_count;
  uint32_t new_fdt_addr;
  UINTN runtime_map_capacity;  // bytes
};

// Called after every memory-map read of the exit, before the
// ExitBootServices that uses its key.  May neither allocate nor free.
typedef EFI_STATUS (*exit_boot_services_callback)(const memory_map_record& map,
                                                  exit_callback_context* context);

// Builds the kernel's device tree (*new_fdt_addr receives its address),
// exits boot services and gives the runtime services their virtual map.
// initrd_size 0 means no initial RAM disk; fdt (or null) is the tree in use
// and fdt_size its size, 0 when unknown.  Returns EFI_SUCCESS with boot
// services gone, the first map read's status, or EFI_LOAD_ERROR.
EFI_STATUS update_fdt_and_exit_boot_services(EFI_HANDLE image, uint32_t* new_fdt_addr,
                                             uint64_t initrd_addr, uint64_t initrd_size,
                                             const char* cmdline, const void* fdt,
                                             uint32_t fdt_size);

// Reads the map, lets the callback see it and calls ExitBootServices with
// its key; a stale key (EFI_INVALID_PARAMETER) gets one more raw
// GetMemoryMap into the same buffer, callback and attempt.
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image, const memory_map_record& map,
                                         exit_callback_context* context,
                                         exit_boot_services_callback callback);

// Gives every runtime descriptor of the map its virtual address and copies
// those descriptors into list (capacity bytes), counting them in *count.
// Returns EFI_BUFFER_TOO_SMALL, with the list holding as many as fit, when
// the map has more runtime descriptors than the list has room for.
EFI_STATUS assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size,
                                            UINTN desc_size, EFI_MEMORY_DESCRIPTOR* list,
                                            UINTN capacity, uint32_t* count);

}  // namespace stub
