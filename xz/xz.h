// The XZ decoder's one entry point and the one global it owns.
//
// xz_unpack_buffer decodes a single .xz stream (LZMA2, optionally behind the
// ARM branch filter; check None or CRC32) from input straight into output,
// which also serves as the LZMA2 dictionary.  It never writes a byte at or
// beyond output + output_room, and only a stream that unpacks to exactly
// output_room bytes counts as success.  Bytes after the stream (the unpacked
// size that follows the payload) are never read.
#pragma once

#include <stdint.h>

extern "C" {

// The reflected CRC-32 table (polynomial 0xEDB88320), rebuilt by every call
// of xz_unpack_buffer.  Default visibility: on the target the decompression
// side reaches it through the global offset table.
extern uint32_t crc32_table[256];

// Returns 0 on success.  Otherwise hands one message to `error` and returns
// -1 if `error` returns.
int xz_unpack_buffer(const uint8_t* input, uint32_t input_size, uint8_t* output,
                     uint32_t output_room, void (*error)(const char* message));

}  // extern "C"
