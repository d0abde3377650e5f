// A Load File 2 provider for host tests: a handle carrying the protocol
// and a device path (by default the kernel's initrd media path), which
// hands out one file and can be scripted to answer wrongly.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "stub/support/uefi.h"
#include "stub/support/uefi/load_file2.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct LoadFileCall {
  EFI_DEVICE_PATH_PROTOCOL* file_path;
  BOOLEAN boot_policy;
  UINTN size_in;
  void* buffer;
};

// The 24 bytes of the initrd media device path: a vendor media node with
// the kernel's initrd GUID, then the end node.
std::vector<uint8_t> initrd_media_path_bytes();

class FakeLoadFile2 {
 public:
  FakeLoadFile2(FakeFirmware& fw, std::vector<uint8_t> data,
                std::vector<uint8_t> device_path = initrd_media_path_bytes());
  ~FakeLoadFile2() { fw_.remove_handle(handle()); }
  FakeLoadFile2(const FakeLoadFile2&) = delete;
  FakeLoadFile2& operator=(const FakeLoadFile2&) = delete;

  EFI_HANDLE handle() { return &handle_tag_; }
  // The copy of the device path installed on the handle.
  const uint8_t* device_path() const { return device_path_.data(); }

  // A call without room for the file returns size_query_status (normally
  // "too small") and reports the file's size, or size_query_answer when set.
  EFI_STATUS size_query_status = EFI_BUFFER_TOO_SMALL;
  std::optional<UINTN> size_query_answer;
  // A call with room returns load_status; on success it reports the bytes
  // delivered plus load_overstatement.
  EFI_STATUS load_status = EFI_SUCCESS;
  UINTN load_overstatement = 0;

  const std::vector<LoadFileCall>& calls() const { return calls_; }

 private:
  struct Interface {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    FakeLoadFile2* owner;
  };
  static EFI_STATUS LoadFile(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                             BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);

  FakeFirmware& fw_;
  char handle_tag_ = 0;
  Interface interface_{};
  std::vector<uint8_t> data_;
  std::vector<uint8_t> device_path_;
  std::vector<LoadFileCall> calls_;
};

}  // namespace fakefw
