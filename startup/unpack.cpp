// The unpack driver: runs the XZ decoder once over the whole payload,
// straight into the kernel's place.
#include "startup/startup.h"
#include "xz/xz.h"

extern "C" {

uintptr_t unpack_destination;
uint32_t boot_machine_id;

// The unpacked size follows the stream directly, at whatever alignment the
// stream's length gives, so it is read a byte at a time.
static uint32_t read_unpacked_size(const uint8_t* trailer) {
  return static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
         static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
}

void unpack_kernel_image(uintptr_t destination, uintptr_t arena_begin, uintptr_t arena_limit,
                         uint32_t machine_id) {
  unpack_destination = destination;
  arena_start = arena_begin;
  arena_end = arena_limit;
  boot_machine_id = machine_id;

  write_message("Uncompressing Talvo...");
  const uint32_t input_size = static_cast<uint32_t>(payload_end - payload_start);
  // The room at the destination is exactly what the trailer records: the
  // decoder may write no byte beyond it, and a stream that unpacks to fewer
  // bytes is as wrong as one that unpacks to more.
  const uint32_t room = input_size >= 4 ? read_unpacked_size(payload_start + (input_size - 4)) : 0;
  const int result = xz_unpack_buffer(payload_start, input_size,
                                      reinterpret_cast<uint8_t*>(destination), room,
                                      halt_with_message);
  if (result != 0) halt_with_message("decompressor returned an error");
  write_message(" done, booting the kernel.\n");
}

}  // extern "C"
