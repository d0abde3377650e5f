/*
 * Installs an RNG protocol whose GetRNG finds its fake through the interface pointer, logs the
 * request and fills the buffer with predictable bytes.
 */
#include "tests/fakefw/fake_rng.h"

#include <string.h>

namespace fakefw {

FakeRng::FakeRng(FakeFirmware& fw) {
  interface_.protocol.GetRNG = GetRNG;
  interface_.owner = this;
  fw.install_protocol(&handle_tag_, EFI_RNG_PROTOCOL_GUID, &interface_.protocol);
}

uint8_t FakeRng::byte_of(size_t call, size_t i) {
  // Bit 7 keeps the byte nonzero. Call 1, byte 2 gives 37 + 26 + 1 = 64, hence 0xc0.
  return static_cast<uint8_t>(0x80 | ((call * 37 + i * 13 + 1) & 0x7f));
}

EFI_STATUS FakeRng::GetRNG(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length,
                           UINT8* value) {
  FakeRng& rng = *reinterpret_cast<Interface*>(self)->owner;
  const bool raw = algorithm != nullptr;
  if (raw && memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  const size_t call = rng.calls_.size();
  // Logged before the raw refusal, so a refused raw request still uses up a call number.
  rng.calls_.push_back({raw, length});
  if (raw && !rng.raw_supported) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < length; ++i) value[i] = byte_of(call, i);
  return rng.status;
}

}  // namespace fakefw
