// The single fatal path of the decompression side and its fault hooks.
#include "startup/startup.h"
#include "startup/host_hooks.h"

extern "C" {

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

}  // extern "C"
