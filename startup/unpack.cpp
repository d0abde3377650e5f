// The unpack driver, the halt routine and the fault hooks: the parts of the
// start-up side that run as ordinary calls on the start-up stack.
#include "startup/startup.h"
#include "startup/host_hooks.h"
#include "xz/xz.h"

extern "C" {

uintptr_t unpack_destination;
uint32_t boot_machine_id;

// No character device is driven: the text is walked and nothing is emitted.
// The walk is kept (the volatile read) so that a text that cannot be read
// faults here, as it would on a device that printed it.
void write_message(const char* text) {
#if !defined(BOOTIMG_TARGET)
  host_hooks::on_write(text);
#endif
  for (const volatile char* p = text; *p != '\0'; ++p) {
  }
}

void halt_with_message(const char* text) {
  write_message("\n\n");
  write_message(text);
  write_message("\n\n -- System halted");
#if !defined(BOOTIMG_TARGET)
  host_hooks::on_halt();
#endif
  for (;;) {
    // An empty asm keeps the loop a loop: the compiler may not drop it.
    asm volatile("");
  }
}

void halt_on_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void halt_on_stack_corruption() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

void halt_on_buffer_overflow(const char* /*name*/) {
  halt_with_message("detected buffer overflow");
}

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
  const uint32_t room = input_size >= 4 ? read_unpacked_size(payload_end - 4) : 0;
  const int result = xz_unpack_buffer(payload_start, input_size,
                                      reinterpret_cast<uint8_t*>(destination), room,
                                      halt_with_message);
  if (result != 0) halt_with_message("decompressor returned an error");
  write_message(" done, booting the kernel.\n");
}

}  // extern "C"
