// Host builds: the host's libfdt needs no pin, the process is not relocated
// under it.
#include "startup/startup.h"

extern "C" {
uint32_t stack_guard_pin() { return 0; }
void stack_guard_unpin(uint32_t) {}
}
