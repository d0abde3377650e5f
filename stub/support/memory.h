// The firmware memory map and whole-page allocations of loader data.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// The first map buffer holds 32 descriptors of 40 bytes; every successful
// read leaves at least MEMORY_MAP_SLACK_SLOTS spare descriptor slots, and
// each further attempt grows the buffer by as many descriptors.
constexpr uint32_t MEMORY_MAP_INITIAL_SLOTS = 32;
constexpr uint32_t MEMORY_MAP_SLACK_SLOTS = 8;
// A firmware whose map outgrows every new buffer is given up on.
constexpr uint32_t MEMORY_MAP_MAX_ATTEMPTS = 16;

// References to the caller's variables that read_memory_map fills.
// desc_ver and key_ptr may be null.
struct memory_map_record {
  EFI_MEMORY_DESCRIPTOR** map;
  UINTN* map_size;
  UINTN* desc_size;
  UINT32* desc_ver;
  UINTN* key_ptr;
  UINTN* buff_size;
};

// Reads the memory map into a new EfiLoaderData pool buffer that keeps at
// least MEMORY_MAP_SLACK_SLOTS descriptor slots spare.  On failure no buffer
// is held and the result is the failing service's status, or
// EFI_INVALID_PARAMETER when the firmware reports a stride shorter than a
// descriptor or a map larger than the buffer, EFI_OUT_OF_RESOURCES when the
// size it needs cannot be grown in 32 bits, and EFI_BUFFER_TOO_SMALL when
// the map outgrows MEMORY_MAP_MAX_ATTEMPTS buffers.
EFI_STATUS read_memory_map(const memory_map_record& record);

// Pages that hold size bytes, counted without wrapping for any 32-bit size.
uint32_t pages_for(uint32_t size);

// Allocates whole pages of loader data for size bytes, lying entirely at or
// below max (inclusive).  Stores the address in *addr on success only.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* addr, uint32_t max);

// Frees the pages that allocate_pages_below took for size bytes at addr.
void free_pages(uint32_t size, uint32_t addr);

}  // namespace stub
