// libFuzzer target over xz_unpack_buffer.  The input is laid out as the
// image's payload is: a stream followed by its unpacked size as a 32-bit
// little-endian word, which here gives the room (at most 1 MiB).  The room
// ends where the output allocation ends and the input is exactly the bytes
// libFuzzer hands over, so AddressSanitizer catches any access past either.
// After every call the arena must be empty, and whenever the stream decodes
// liblzma must decode it to the same bytes.  An empty input is handed over
// without an address, as an empty file read into a vector would be, and
// the first call also runs that empty input whatever libFuzzer starts with.
#include <lzma.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "startup/startup.h"
#include "xz/xz.h"

namespace {

constexpr uint32_t kRoomMax = 1 << 20;

void ignore_message(const char*) {}

uint32_t room_from_trailer(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* t = data + size - 4;
  const uint32_t room = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
  return room < kRoomMax ? room : kRoomMax;
}

int decode_one(const uint8_t* data, size_t size) {
  static uint8_t* output = static_cast<uint8_t*>(malloc(kRoomMax));
  static uint8_t* reference = static_cast<uint8_t*>(malloc(kRoomMax));
  alignas(8) static uint8_t arena[ARENA_SIZE];
  if (size > UINT32_MAX) return 0;

  arena_start = reinterpret_cast<uintptr_t>(arena);
  arena_end = arena_start + ARENA_SIZE;
  arena_next = 0;
  arena_live_count = 0;

  const uint32_t room = room_from_trailer(data, size);
  uint8_t* out = output + (kRoomMax - room);
  const int r = xz_unpack_buffer(data, static_cast<uint32_t>(size), out, room, ignore_message);
  if (arena_live_count != 0 || arena_next != arena_start) __builtin_trap();
  if (r != 0) return 0;

  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, size, reference, &out_pos,
                                kRoomMax) == LZMA_OK) {
    if (out_pos != room || memcmp(reference, out, room) != 0) __builtin_trap();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool empty_tried = false;
  if (!empty_tried) {
    empty_tried = true;
    decode_one(nullptr, 0);
  }
  return decode_one(size != 0 ? data : nullptr, size);
}
