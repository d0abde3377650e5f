// AllocatePages at a given address (AllocateAddress) and the FreePages of
// such pages, for the placement tests.  The pages are bookkept, not backed
// by host memory: the code under test only reserves them.  Every other
// allocation type goes on to the fake firmware's own AllocatePages, and
// FreePages of pages not placed here to its FreePages.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct PlacedCall {
  uint64_t address;
  UINTN pages;
  EFI_STATUS status;
  EFI_MEMORY_TYPE memory_type;  // of the allocation asked for (frees: not kept)
};

class PlacedPages {
 public:
  explicit PlacedPages(FakeFirmware& fw);
  ~PlacedPages();
  PlacedPages(const PlacedPages&) = delete;
  PlacedPages& operator=(const PlacedPages&) = delete;

  // Decides whether an AllocateAddress call at address for pages is
  // refused, and with which status (EFI_SUCCESS: granted when the pages are
  // free).
  std::function<EFI_STATUS(uint64_t address, UINTN pages)> refuse;

  const std::vector<PlacedCall>& allocations() const { return allocations_; }
  const std::vector<PlacedCall>& frees() const { return frees_; }
  // Placed pages still held, merged into ranges (address, pages).
  std::vector<std::pair<uint64_t, UINTN>> held() const;
  // FreePages calls, of either kind, on pages that were not held.
  size_t bad_frees() const { return bad_frees_; }

 private:
  static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory);
  static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

  FakeFirmware& fw_;
  decltype(EFI_BOOT_SERVICES::AllocatePages) next_allocate_;
  decltype(EFI_BOOT_SERVICES::FreePages) next_free_;
  std::map<uint64_t, EFI_MEMORY_TYPE> pages_;  // by page address
  std::vector<PlacedCall> allocations_;
  std::vector<PlacedCall> frees_;
  size_t bad_frees_ = 0;
};

}  // namespace fakefw
