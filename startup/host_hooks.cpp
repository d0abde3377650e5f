#include "startup/host_hooks.h"

#include <stdlib.h>

namespace host_hooks {
namespace {
WriteHook write_hook = nullptr;
HaltHook halt_hook = nullptr;
}  // namespace

void set(WriteHook write, HaltHook halt) {
  write_hook = write;
  halt_hook = halt;
}

void on_write(const char* text) {
  if (write_hook != nullptr) write_hook(text);
}

void on_halt() {
  if (halt_hook != nullptr) halt_hook();
  // A halt outside a test that expects it is a failure of the host program.
  abort();
}

}  // namespace host_hooks
