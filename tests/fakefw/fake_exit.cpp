/*
 * Replaces three entries in the fake firmware's service tables with static functions that record
 * their calls. Those functions get no object pointer, so they find their state through one
 * file-wide pointer, which limits the program to one live ExitServices at a time. GetMemoryMap
 * still passes on to the entry it replaced, and the destructor puts that entry back.
 */
#include "tests/fakefw/fake_exit.h"

#include <stdlib.h>

namespace fakefw {
namespace {

ExitServices* current = nullptr;

}  // namespace

ExitServices::ExitServices(FakeFirmware& fw) : fw_(fw) {
  if (current != nullptr) abort();
  current = this;
  // Saved before the slot is overwritten; otherwise the hook would forward to itself.
  next_get_memory_map_ = fw.boot_services().GetMemoryMap;
  fw.boot_services().GetMemoryMap = GetMemoryMap;
  fw.boot_services().ExitBootServices = ExitBootServices;
  fw.runtime_services().SetVirtualAddressMap = SetVirtualAddressMap;
}

ExitServices::~ExitServices() {
  fw_.boot_services().GetMemoryMap = next_get_memory_map_;
  fw_.boot_services().ExitBootServices = nullptr;
  fw_.runtime_services().SetVirtualAddressMap = nullptr;
  current = nullptr;
}

EFI_STATUS ExitServices::ExitBootServices(EFI_HANDLE, UINTN key) {
  ExitServices& self = *current;
  // Counted before exited_ can be set below, so the call that succeeds is not counted itself.
  if (self.exited_) ++self.calls_after_exit_;
  EFI_STATUS status = self.before_exit ? self.before_exit(self.exit_calls_.size()) : EFI_SUCCESS;
  // The key is read after before_exit has run, so a map changed there already makes the caller's
  // key stale.
  if (status == EFI_SUCCESS && key != self.fw_.map_key()) status = EFI_INVALID_PARAMETER;
  if (status == EFI_SUCCESS) self.exited_ = true;
  self.exit_calls_.push_back({key, status});
  return status;
}

EFI_STATUS ExitServices::GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                      UINTN* descriptor_size, UINT32* version) {
  ExitServices& self = *current;
  if (self.exited_) ++self.calls_after_exit_;
  // Kept now because the forwarded call may overwrite *size.
  const UINTN size_in = *size;
  const EFI_STATUS status = self.next_get_memory_map_(size, map, key, descriptor_size, version);
  self.map_calls_.push_back({size_in, map, status});
  return status;
}

EFI_STATUS ExitServices::SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version,
                                              EFI_MEMORY_DESCRIPTOR* map) {
  ExitServices& self = *current;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
  self.svam_calls_.push_back({size, descriptor_size, version, map,
                              std::vector<uint8_t>(bytes, bytes + size)});
  return self.set_virtual_address_map_status;
}

}  // namespace fakefw
