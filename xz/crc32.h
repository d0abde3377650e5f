// CRC-32 as the .xz container uses it (IEEE 802.3, reflected polynomial
// 0xEDB88320, initial value all ones, final inversion), one table step per
// byte through crc32_table.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xz {

// Fills all 256 entries of crc32_table.
void crc32_build_table();

// The CRC-32 of `count` more bytes, continued from `previous` (0 to start).
uint32_t crc32_continue(uint32_t previous, const uint8_t* bytes, size_t count);

}  // namespace xz
