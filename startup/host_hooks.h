// Host builds only: where the unit tests watch the character output and take
// control back from a halt, which on the target loops forever.
#pragma once

#if !defined(BOOTIMG_TARGET)
namespace host_hooks {

// Called with every text handed to the character output.
using WriteHook = void (*)(const char* text);
// Called when a halt has written its frame; must not return.
using HaltHook = void (*)();

void set(WriteHook write, HaltHook halt);
void on_write(const char* text);
[[noreturn]] void on_halt();

}  // namespace host_hooks
#endif
