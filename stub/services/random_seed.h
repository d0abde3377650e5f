// The random seed left for the kernel: a configuration table of fresh bytes
// from the firmware's RNG protocol, followed by any seed that an earlier
// loader installed under the same GUID.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// Fresh bytes taken from the RNG protocol for every new table.
constexpr uint32_t RANDOM_SEED_FRESH_BYTES = 32;
// An earlier table's seed is carried over only up to this many bytes; a
// larger count makes the earlier table count as absent.
constexpr uint32_t RANDOM_SEED_MAX_INHERITED = 512;

// The table as installed under TALVO_EFI_RANDOM_SEED_TABLE_GUID, in pool
// memory of EfiACPIReclaimMemory: a count, then that many seed bytes (the
// fresh ones first, then the inherited ones).  The block is exactly
// RANDOM_SEED_HEADER_SIZE + count bytes.
struct random_seed_table {
  uint32_t count;
  // count seed bytes follow
};
constexpr uint32_t RANDOM_SEED_HEADER_SIZE = sizeof(random_seed_table);
static_assert(RANDOM_SEED_HEADER_SIZE == 4, "the seed bytes start at offset 4");

// The seed bytes of a table.
inline uint8_t* random_seed_bytes(random_seed_table* table) {
  return reinterpret_cast<uint8_t*>(table) + RANDOM_SEED_HEADER_SIZE;
}

// size bytes from the RNG protocol's default algorithm into buffer.  The
// status of LocateProtocol when there is no RNG protocol, else GetRNG's.
EFI_STATUS read_firmware_random_bytes(uint32_t size, uint8_t* buffer);

// Installs a new seed table (RANDOM_SEED_FRESH_BYTES fresh bytes, then the
// earlier table's seed), replacing the earlier table, whose seed is then
// wiped and whose block is freed.  Prints only warnings; on failure the
// earlier table stays installed and unchanged.  No seed byte is ever
// printed.
EFI_STATUS install_random_seed_table();

}  // namespace stub
