// Watches FreePool for host tests: keeps a copy of every live pool block's
// contents as it was at the moment the code under test freed it, so that a
// test can tell whether secrets were wiped from the memory itself.
#pragma once

#include <stdint.h>

#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

class FreedPoolWatch {
 public:
  // Takes over the FreePool slot, passing every call on to the slot's
  // previous function; the destructor puts that function back.
  explicit FreedPoolWatch(FakeFirmware& fw);
  ~FreedPoolWatch();
  FreedPoolWatch(const FreedPoolWatch&) = delete;
  FreedPoolWatch& operator=(const FreedPoolWatch&) = delete;

  struct Freed {
    const void* address;
    EFI_MEMORY_TYPE type;
    std::vector<uint8_t> contents;  // the whole block, at the FreePool call
  };
  const std::vector<Freed>& freed() const { return freed_; }
  // The block freed at address, or null.
  const Freed* find(const void* address) const;

 private:
  static EFI_STATUS FreePool(void* buffer);

  FakeFirmware& fw_;
  EFI_STATUS(EFIAPI* previous_)(void*);
  std::vector<Freed> freed_;
};

// True when every byte of the span is zero.
bool all_zero(const uint8_t* bytes, size_t size);

}  // namespace fakefw
