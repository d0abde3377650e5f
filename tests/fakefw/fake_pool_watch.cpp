/*
 * Swaps its own FreePool into the boot services table for the life of one watch. The static
 * replacement finds that watch through current_watch, copies the block and then calls the function
 * it displaced.
 */
#include "tests/fakefw/fake_pool_watch.h"

#include <stdlib.h>

namespace fakefw {
namespace {

FreedPoolWatch* current_watch = nullptr;

}  // namespace

FreedPoolWatch::FreedPoolWatch(FakeFirmware& fw) : fw_(fw), previous_(fw.boot_services().FreePool) {
  if (current_watch != nullptr) abort();  // one watch at a time
  current_watch = this;
  fw.boot_services().FreePool = FreePool;
}

FreedPoolWatch::~FreedPoolWatch() {
  fw_.boot_services().FreePool = previous_;
  current_watch = nullptr;
}

const FreedPoolWatch::Freed* FreedPoolWatch::find(const void* address) const {
  // The earliest record wins when an address was reused and freed again.
  for (const Freed& f : freed_) {
    if (f.address == address) return &f;
  }
  return nullptr;
}

EFI_STATUS FreedPoolWatch::FreePool(void* buffer) {
  FreedPoolWatch& watch = *current_watch;
  EFI_MEMORY_TYPE type;
  size_t size;
  // The copy must precede the call to previous_, which may release the memory. A pointer the fake
  // does not hold is passed on unrecorded.
  if (watch.fw_.pool_block(buffer, &type, &size)) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    watch.freed_.push_back({buffer, type, std::vector<uint8_t>(bytes, bytes + size)});
  }
  return watch.previous_(buffer);
}

bool all_zero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace fakefw
