// Routines of the start-up side that run as ordinary calls on the start-up
// stack, and the globals they share with the XZ decoder.
//
// Every global here has default visibility on purpose: the decompression
// side is compiled as position-independent code, so each of them is reached
// through a slot of the global offset table, which the start-up displaces
// to the running copy before unpack_kernel_image is called.
#pragma once

#include <stdint.h>

#include "lib/division_hook.h"
#include "startup/layout.h"
#include "xz/allocator.h"

extern "C" {

// Arena bookkeeping (zero-initialised area).
extern uintptr_t arena_start;
extern uintptr_t arena_end;
extern uintptr_t arena_next;
extern int32_t arena_live_count;
// Written by the unpack driver for whoever inspects memory afterwards.
extern uintptr_t unpack_destination;
extern uint32_t boot_machine_id;

// Bounds of the carried payload: the XZ stream followed by the 4-byte
// little-endian unpacked size.  Defined by the image's link.
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];

// The decoder's allocator (xz/allocator.h) is the arena's.

// The character output: walks the text and emits nothing.
void write_message(const char* text);

// The single fatal path of the decompression side.
[[noreturn]] void halt_with_message(const char* text);
[[noreturn]] void halt_on_stack_corruption();
[[noreturn]] void halt_on_buffer_overflow(const char* name);

// Unpacks the payload to destination and returns; halts on any error.
void unpack_kernel_image(uintptr_t destination, uintptr_t arena_begin,
                         uintptr_t arena_limit, uint32_t machine_id);

// RAM start from the boot data's device tree (or `provisional`).
uint32_t memory_start_from_device_tree(uint32_t provisional, uint32_t tree);
uint32_t dt_root_u32_or_one(const void* tree, const char* name);

// libfdt reads __stack_chk_guard through a GOT slot.  Code that calls libfdt
// before the start-up's fix-up (the memory-start check, the UEFI stub) pins
// that one slot to the guard's running address for the duration of the calls
// and restores the link address afterwards, so that the fix-up still finds
// link addresses in every slot.  stack_guard_pin returns the value to restore.
uint32_t stack_guard_pin();
void stack_guard_unpin(uint32_t previous);

}  // extern "C"
