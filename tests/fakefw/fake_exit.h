// ExitBootServices and SetVirtualAddressMap for the exit tests, and a record
// of every GetMemoryMap call around them.
//
// ExitBootServices succeeds when it is given the current map key and
// answers EFI_INVALID_PARAMETER otherwise; `before_exit` runs first on every
// call and may change the map (so the key goes stale) or return a status of
// its own.  SetVirtualAddressMap records its arguments and a copy of the
// map it was given, and returns `set_virtual_address_map_status`.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct ExitCall {
  UINTN key;
  EFI_STATUS status;
};

struct GetMemoryMapCall {
  UINTN size_in;
  const void* buffer;
  EFI_STATUS status;
};

struct SetVirtualAddressMapCall {
  UINTN size;
  UINTN descriptor_size;
  UINT32 version;
  const void* map;
  std::vector<uint8_t> bytes;
};

class ExitServices {
 public:
  explicit ExitServices(FakeFirmware& fw);
  ~ExitServices();
  ExitServices(const ExitServices&) = delete;
  ExitServices& operator=(const ExitServices&) = delete;

  // Called with the number of the ExitBootServices call (0 first); a status
  // other than EFI_SUCCESS is returned instead of checking the key.
  std::function<EFI_STATUS(size_t call)> before_exit;
  EFI_STATUS set_virtual_address_map_status = EFI_SUCCESS;

  bool exited() const { return exited_; }
  const std::vector<ExitCall>& exit_calls() const { return exit_calls_; }
  const std::vector<GetMemoryMapCall>& get_memory_map_calls() const { return map_calls_; }
  const std::vector<SetVirtualAddressMapCall>& set_virtual_address_map_calls() const {
    return svam_calls_;
  }
  // Boot-service calls this fake saw after a successful ExitBootServices.
  size_t calls_after_exit() const { return calls_after_exit_; }

 private:
  static EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN key);
  static EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version);
  static EFI_STATUS SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version,
                                         EFI_MEMORY_DESCRIPTOR* map);

  FakeFirmware& fw_;
  decltype(EFI_BOOT_SERVICES::GetMemoryMap) next_get_memory_map_;
  bool exited_ = false;
  size_t calls_after_exit_ = 0;
  std::vector<ExitCall> exit_calls_;
  std::vector<GetMemoryMapCall> map_calls_;
  std::vector<SetVirtualAddressMapCall> svam_calls_;
};

}  // namespace fakefw
