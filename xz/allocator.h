// The allocator the decoder takes its state from.  The decoder only declares
// it: whoever links the decoder defines it (the start-up's arena, in
// startup/arena.cpp).
#pragma once

#include <stdint.h>

extern "C" {

// Counted bump allocation; 0 when the request does not fit.
void* arena_alloc(int32_t size);
// Releases a block; the space returns when the last live block is released.
void arena_release(void* block);

}  // extern "C"
