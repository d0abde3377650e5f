/*
 * Serves one in-memory file through the firmware's two-step load: a call without enough room
 * learns the size, and a second call with room receives the bytes. Each call is logged before it
 * is judged, then the scripted fields shape the answer.
 */
#include "tests/fakefw/fake_load_file2.h"

#include <string.h>

namespace fakefw {

std::vector<uint8_t> initrd_media_path_bytes() {
  return {0x04, 0x03, 0x14, 0x00,                          // vendor media node, 20 bytes
          0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,  // 5568e427-68fc-4f3d-
          0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,  // ac74-ca555231cc68
          0x7f, 0xff, 0x04, 0x00};                         // end of the path
}

FakeLoadFile2::FakeLoadFile2(FakeFirmware& fw, std::vector<uint8_t> data,
                             std::vector<uint8_t> device_path)
    : fw_(fw), data_(std::move(data)), device_path_(std::move(device_path)) {
  interface_.protocol.LoadFile = LoadFile;
  interface_.owner = this;
  fw.install_protocol(handle(), EFI_LOAD_FILE2_PROTOCOL_GUID, &interface_.protocol);
  // The firmware gets the vector's own storage, so device_path_ must not be resized while
  // installed.
  fw.install_protocol(handle(), EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
}

EFI_STATUS FakeLoadFile2::LoadFile(EFI_LOAD_FILE2_PROTOCOL* self,
                                   EFI_DEVICE_PATH_PROTOCOL* file_path, BOOLEAN boot_policy,
                                   UINTN* buffer_size, void* buffer) {
  // The cast holds only while protocol stays the first member of Interface.
  FakeLoadFile2& p = *reinterpret_cast<Interface*>(self)->owner;
  // Logged now because *buffer_size may be overwritten below.
  p.calls_.push_back({file_path, boot_policy, *buffer_size, buffer});
  // Load File 2 serves no boot-policy loads.
  if (boot_policy != 0) return EFI_UNSUPPORTED;
  const UINTN size = static_cast<UINTN>(p.data_.size());
  // For a 100-byte file, a 64-byte buffer is left untouched and the size becomes 100, unless an
  // answer is scripted.
  if (buffer == nullptr || *buffer_size < size) {
    *buffer_size = p.size_query_answer ? *p.size_query_answer : size;
    return p.size_query_status;
  }
  if (p.load_status != EFI_SUCCESS) return p.load_status;
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (size != 0) memcpy(buffer, p.data_.data(), size);
  *buffer_size = size + p.load_overstatement;
  return EFI_SUCCESS;
}

}  // namespace fakefw
