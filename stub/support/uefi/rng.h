// The RNG protocol.
// Laid out as stub/support/uefi.h lays out every firmware record.
#pragma once

#include "stub/support/uefi.h"

// Declares the firmware's random-number source: GetInfo lists the algorithms on offer by GUID, and
// GetRNG fills a buffer using one of them.
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL {
  // The size is in bytes, not entries, and is updated on return.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size,
                              EFI_GUID* algorithm_list);
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN value_length,
                             UINT8* value);
};
