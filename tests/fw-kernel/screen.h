// The firmware-path test kernel's look at the screen-information table.
#pragma once

#include <stdint.h>

// record: the table's record (physical address) or nullptr when the table
// is absent; map, map_size, desc_size: the final memory map.  Reports the
// record's bytes and where it lies, then draws red, green and blue bars
// over the whole screen it describes, using nothing but the record.
void check_screen_info(const void* record, const uint8_t* map, uint32_t map_size,
                       uint32_t desc_size);
