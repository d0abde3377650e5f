/*
 * Keeps a map of pages for allocations at a fixed address, in front of the firmware's own page
 * services. Other allocation types go on to the saved function, as does a free whose first page is
 * not in the map. The hooks receive no object and find it through current, so only one can exist
 * at a time.
 */
#include "tests/fakefw/fake_placed_pages.h"

#include <stdlib.h>

namespace fakefw {
namespace {

PlacedPages* current = nullptr;

}  // namespace

PlacedPages::PlacedPages(FakeFirmware& fw) : fw_(fw) {
  if (current != nullptr) abort();
  current = this;
  next_allocate_ = fw.boot_services().AllocatePages;
  next_free_ = fw.boot_services().FreePages;
  fw.boot_services().AllocatePages = AllocatePages;
  fw.boot_services().FreePages = FreePages;
}

PlacedPages::~PlacedPages() {
  fw_.boot_services().AllocatePages = next_allocate_;
  fw_.boot_services().FreePages = next_free_;
  current = nullptr;
}

EFI_STATUS PlacedPages::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  PlacedPages& self = *current;
  if (type != AllocateAddress) return self.next_allocate_(type, memory_type, pages, memory);
  const uint64_t address = *memory;
  // The test's refuse hook is asked first, so its status wins over the argument and overlap checks
  // below.
  EFI_STATUS status = self.refuse ? self.refuse(address, pages) : EFI_SUCCESS;
  if (status == EFI_SUCCESS && (pages == 0 || address % EFI_PAGE_SIZE != 0)) {
    status = EFI_INVALID_PARAMETER;
  }
  // The whole range is checked before any page is entered. Three pages at 0x10000 with 0x12000
  // already held fail and add nothing.
  for (UINTN i = 0; status == EFI_SUCCESS && i < pages; ++i) {
    if (self.pages_.count(address + uint64_t{i} * EFI_PAGE_SIZE) != 0) status = EFI_NOT_FOUND;
  }
  if (status == EFI_SUCCESS) {
    for (UINTN i = 0; i < pages; ++i) self.pages_[address + uint64_t{i} * EFI_PAGE_SIZE] = memory_type;
  }
  self.allocations_.push_back({address, pages, status, memory_type});
  return status;
}

EFI_STATUS PlacedPages::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  PlacedPages& self = *current;
  if (self.pages_.count(memory) == 0) {
    const EFI_STATUS status = self.next_free_(memory, pages);
    if (status != EFI_SUCCESS) ++self.bad_frees_;
    return status;
  }
  EFI_STATUS status = EFI_SUCCESS;
  // As with allocation, one missing page fails the whole free and the map stays as it was.
  for (UINTN i = 0; i < pages; ++i) {
    if (self.pages_.count(memory + uint64_t{i} * EFI_PAGE_SIZE) == 0) status = EFI_NOT_FOUND;
  }
  if (status == EFI_SUCCESS) {
    for (UINTN i = 0; i < pages; ++i) self.pages_.erase(memory + uint64_t{i} * EFI_PAGE_SIZE);
  } else {
    ++self.bad_frees_;
  }
  // A free names no memory type, so EfiReservedMemoryType merely fills the field.
  self.frees_.push_back({memory, pages, status, EfiReservedMemoryType});
  return status;
}

std::vector<std::pair<uint64_t, UINTN>> PlacedPages::held() const {
  std::vector<std::pair<uint64_t, UINTN>> ranges;
  for (const auto& page : pages_) {
    // Joins a page to the last range when it starts where that range ends: 0x1000, 0x2000 and
    // 0x5000 give two pages at 0x1000 and one at 0x5000. Neighbouring allocations merge too,
    // whatever their memory types.
    if (!ranges.empty() && ranges.back().first + uint64_t{ranges.back().second} * EFI_PAGE_SIZE == page.first) {
      ++ranges.back().second;
    } else {
      ranges.emplace_back(page.first, 1);
    }
  }
  return ranges;
}

}  // namespace fakefw
