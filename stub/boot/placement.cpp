/*
 * Claims pages at exact addresses picked from the firmware's memory map. place_kernel_image takes
 * one block through allocate_lowest, derives an aligned base from wherever it landed, and gives
 * back the pages on either side of the reserved region. relocate_image tries its preferred address
 * first and falls back on the same search. Both need boot services to be still running.
 */
#include "stub/boot/placement.h"

#include "lib/lib.h"
#include "startup/layout.h"
#include "stub/support/console.h"
#include "stub/support/memory.h"
#include "stub/support/system_table.h"

namespace stub {
namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;

EFI_STATUS allocate_at(uint64_t address, uint32_t pages) {
  EFI_PHYSICAL_ADDRESS where = address;
  return boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &where);
}

}  // namespace

EFI_STATUS allocate_lowest(uint32_t size, uint32_t align, uint32_t* addr, uint32_t min) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, buff_size = 0;
  const memory_map_record record = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
  EFI_STATUS status = read_memory_map(record);
  if (status != EFI_SUCCESS) return status;

  const uint32_t pages = pages_for(size);
  const uint64_t rounded = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  const uint64_t alignment = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;

  status = EFI_NOT_FOUND;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
  // The stride is the firmware's desc_size, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR), so
  // plain array indexing could misread entries.
  for (UINTN i = 0; i < map_size / desc_size; ++i) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + i * desc_size);
    if (d->Type != EfiConventionalMemory) continue;
    if (d->NumberOfPages < pages) continue;
    uint64_t start = d->PhysicalStart > min ? d->PhysicalStart : min;
    // Rounds up to alignment, which must be a power of two: with 2 MiB, 0x80001000 becomes
    // 0x80200000, while 0x80200000 stays. A start of 0 wraps in the subtraction and comes back to
    // 0.
    start = ((start - 1) | (alignment - 1)) + 1;
    const uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    if (end < start + rounded) continue;
    // Addresses are handed back in 32 bits: a place that does not lie
    // wholly below 4 GiB could not be named, so it is not taken.
    if (start + rounded > FOUR_GIB) continue;
    // A refused address is not fatal: the search moves on to the next descriptor.
    if (allocate_at(start, pages) != EFI_SUCCESS) continue;
    *addr = static_cast<uint32_t>(start);
    status = EFI_SUCCESS;
    break;
  }
  boot_services()->FreePool(map);
  return status;
}

EFI_STATUS place_kernel_image(uint32_t* image_addr, uint32_t* image_size, uint32_t* reserve_addr,
                              uint32_t* reserve_size) {
  uint32_t alloc_addr = 0;
  EFI_STATUS status = allocate_lowest(KERNEL_ALLOCATION_SIZE, EFI_PAGE_SIZE, &alloc_addr, 0);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  const uint32_t offset = alloc_addr & (KERNEL_BASE_ALIGNMENT - 1);
  uint32_t base;
  if (offset <= KERNEL_RESERVE_OFFSET) {
    // The reserved region still starts inside the allocation.
    base = alloc_addr & ~(KERNEL_BASE_ALIGNMENT - 1);
  } else {
    // Rounding down here would start the reserved region below the allocation. With 2 MiB
    // alignment, 0x801ff000 gives a base of 0x80200000.
    base = (alloc_addr | (KERNEL_BASE_ALIGNMENT - 1)) + 1;
    console_print(MSG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                  alloc_addr, base);
  }

  *reserve_addr = base + KERNEL_RESERVE_OFFSET;
  *reserve_size = KERNEL_RESERVE_SIZE;

  EFI_BOOT_SERVICES* bs = boot_services();
  // Equal addresses leave no head to free, and FreePages rejects a count of 0.
  if (*reserve_addr > alloc_addr) {
    bs->FreePages(alloc_addr, (*reserve_addr - alloc_addr) / EFI_PAGE_SIZE);
  }
  // The block must hold the head and the region together, or the subtraction below would wrap to a
  // huge page count.
  const uint32_t tail = *reserve_addr + KERNEL_RESERVE_SIZE;
  bs->FreePages(tail, (alloc_addr + KERNEL_ALLOCATION_SIZE - tail) / EFI_PAGE_SIZE);

  *image_addr = base + KERNEL_IMAGE_OFFSET;
  *image_size = 0;
  console_print(MSG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr,
                *reserve_addr);
  return EFI_SUCCESS;
}

EFI_STATUS relocate_image(uint32_t* image_addr, uint32_t image_size, uint32_t alloc_size,
                          uint32_t preferred_addr, uint32_t align, uint32_t min) {
  if (image_addr == nullptr || image_size == 0 || alloc_size == 0 || image_size > alloc_size) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t new_addr = preferred_addr;
  if (allocate_at(preferred_addr, pages_for(alloc_size)) != EFI_SUCCESS) {
    const EFI_STATUS status = allocate_lowest(alloc_size, align, &new_addr, min);
    if (status != EFI_SUCCESS) {
      console_print(MSG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  // The old pages are not freed, and *image_addr is overwritten next, so a caller that wants to
  // release them must keep the old address.
  memcpy(reinterpret_cast<void*>(new_addr), reinterpret_cast<const void*>(*image_addr),
         image_size);
  *image_addr = new_addr;
  return EFI_SUCCESS;
}

}  // namespace stub
