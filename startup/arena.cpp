// The arena: a counted bump allocator over the ARENA_SIZE bytes above the
// start-up stack, from which the XZ decoder takes its state.  Blocks are
// never reused one by one; the whole arena becomes free again when the last
// live block is released.
#include "startup/startup.h"

extern "C" {

uintptr_t arena_start;
uintptr_t arena_end;
uintptr_t arena_next;
int32_t arena_live_count;

void* arena_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t p = arena_next;
  if (p == 0) p = arena_start;
  p = (p + 3) & ~static_cast<uintptr_t>(3);
  const uintptr_t end = p + static_cast<uintptr_t>(size);
  // Advanced before the bound test: a failed request leaves the arena
  // exhausted until the live count drops to zero.
  arena_next = end;
  // arena_end 0 turns the bound off (0 - 1 is the largest address); otherwise
  // a block must end below the arena's last byte.
  if (end > arena_end - 1) return nullptr;
  ++arena_live_count;
  return reinterpret_cast<void*>(p);
}

void arena_release(void* /*block*/) {
  if (--arena_live_count == 0) arena_next = arena_start;
}

}  // extern "C"
