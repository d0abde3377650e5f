// A firmware RNG protocol for host tests: a provider that may lack the raw
// algorithm and may fail, filling every buffer with bytes that tell the
// calls apart and are never zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "stub/support/uefi/rng.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

class FakeRng {
 public:
  // Installs the protocol on a handle of its own.
  explicit FakeRng(FakeFirmware& fw);
  FakeRng(const FakeRng&) = delete;
  FakeRng& operator=(const FakeRng&) = delete;

  // When false, GetRNG with EFI_RNG_ALGORITHM_RAW answers EFI_UNSUPPORTED
  // without touching the buffer.
  bool raw_supported = true;
  // Returned by every other call, after the buffer was filled (a provider
  // that fails part-way leaves bytes behind).
  EFI_STATUS status = EFI_SUCCESS;

  struct Call {
    bool raw;  // EFI_RNG_ALGORITHM_RAW asked for; else the default (NULL)
    UINTN length;
  };
  const std::vector<Call>& calls() const { return calls_; }

  // Byte i of what call number `call` (from 0) writes.
  static uint8_t byte_of(size_t call, size_t i);

 private:
  struct Interface {
    EFI_RNG_PROTOCOL protocol;  // first: the firmware hands out its address
    FakeRng* owner;
  };
  static EFI_STATUS GetRNG(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length,
                           UINT8* value);

  Interface interface_{};
  char handle_tag_ = 0;
  std::vector<Call> calls_;
};

}  // namespace fakefw
