// A Simple File System volume for host tests: directories and files held in
// memory, opened through the File protocol, with the failures and odd
// answers of real volumes scriptable file by file.
//
// Paths are kept as the firmware sees them: backslash-separated, from the
// root, without a leading backslash ("dir\\a.dtb").  The empty name opens
// the directory it is given.  Reading a directory delivers its data as a
// real volume delivers its listing (one record a Read with read_chunk set
// to the record's length), nothing when it has none.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stub/support/uefi.h"
#include "stub/support/uefi/file.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct FakeFile {
  std::vector<uint8_t> data;
  bool directory = false;
  // Open of this path fails with it when set.
  EFI_STATUS open_status = EFI_SUCCESS;
  EFI_STATUS get_info_status = EFI_SUCCESS;
  // The FileSize that GetInfo reports; the size of data when unset.
  std::optional<uint64_t> reported_size;
  // GetInfo succeeds having written only this many bytes of its answer
  // (and reports that size) when set.
  std::optional<UINTN> info_bytes;
  // The most bytes one Read delivers; 0 for no limit.
  UINTN read_chunk = 0;
  // The Read call (counted from 0 for each handle) from which reads fail
  // with read_status.
  size_t fail_read_from = SIZE_MAX;
  EFI_STATUS read_status = EFI_DEVICE_ERROR;
  // Added to the size that a Read reports, beyond what it delivered.
  UINTN read_overstatement = 0;
};

struct OpenCall {
  std::u16string name;
  UINT64 mode;
  UINT64 attributes;
};

class FakeVolume {
 public:
  // Installs the Simple File System protocol on a handle of its own.
  explicit FakeVolume(FakeFirmware& fw);
  ~FakeVolume() { fw_.remove_handle(handle()); }
  FakeVolume(const FakeVolume&) = delete;
  FakeVolume& operator=(const FakeVolume&) = delete;

  EFI_HANDLE handle() { return &handle_tag_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol() { return &fs_.protocol; }

  // Adds the file, and every directory on its path.
  FakeFile& add_file(const std::u16string& path, std::vector<uint8_t> data);
  FakeFile& add_directory(const std::u16string& path);

  EFI_STATUS open_volume_status = EFI_SUCCESS;

  size_t volume_opens() const { return volume_opens_; }
  const std::vector<OpenCall>& open_calls() const { return open_calls_; }
  // Sizes that Read was asked for, in call order.
  const std::vector<UINTN>& read_requests() const { return read_requests_; }
  // Buffer sizes that GetInfo was offered, in call order.
  const std::vector<UINTN>& get_info_requests() const { return get_info_requests_; }
  // Handles (root directories included) opened and not closed.
  size_t open_handles() const;
  // Calls made on handles already closed, and second closes.
  size_t calls_on_closed_handles() const { return calls_on_closed_; }

 private:
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    FakeVolume* owner;
  };
  struct Handle {
    EFI_FILE_PROTOCOL protocol;
    FakeVolume* owner;
    std::u16string path;
    uint64_t position;
    size_t reads;
    bool closed;
  };
  friend struct FileServices;

  Handle* new_handle(const std::u16string& path);
  static Handle* handle_of(EFI_FILE_PROTOCOL* self);
  FakeFile* find(const std::u16string& path);
  EFI_STATUS open_volume(EFI_FILE_PROTOCOL** root);
  EFI_STATUS open(Handle* from, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                  UINT64 attributes);
  EFI_STATUS close(Handle* h);
  EFI_STATUS read(Handle* h, UINTN* size, void* buffer);
  EFI_STATUS get_info(Handle* h, const EFI_GUID* type, UINTN* size, void* buffer);

  FakeFirmware& fw_;
  char handle_tag_ = 0;
  Volume fs_{};
  FakeFile root_;
  std::map<std::u16string, FakeFile> files_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<OpenCall> open_calls_;
  std::vector<UINTN> read_requests_;
  std::vector<UINTN> get_info_requests_;
  size_t volume_opens_ = 0;
  size_t calls_on_closed_ = 0;
};

}  // namespace fakefw
