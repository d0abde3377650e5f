/*
 * Answers the firmware's file calls from an in-memory map of paths. OpenVolume and Open make
 * handles; the static entry points recover the handle from self and pass the call to the owning
 * volume, which looks the file up by path and applies its scripted failures. Open, Read and
 * GetInfo requests are recorded before they are checked, so refused ones appear in the logs too.
 * Closed handles stay allocated as long as the volume, which lets later calls on them be counted
 * and refused.
 */
#include "tests/fakefw/fake_file_system.h"

#include <string.h>

#include <algorithm>

namespace fakefw {

// The File and Simple File System entry points: plain functions, as the
// protocols require, each handing the call to the volume that owns self.
struct FileServices {
  static EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    // The cast works because protocol is the first member of Volume, so both share one address.
    return reinterpret_cast<FakeVolume::Volume*>(self)->owner->open_volume(root);
  }
  static EFI_STATUS Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name,
                         UINT64 mode, UINT64 attributes) {
    FakeVolume::Handle* h = FakeVolume::handle_of(self);
    return h->owner->open(h, out, name, mode, attributes);
  }
  static EFI_STATUS Close(EFI_FILE_PROTOCOL* self) {
    FakeVolume::Handle* h = FakeVolume::handle_of(self);
    return h->owner->close(h);
  }
  static EFI_STATUS Read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
    FakeVolume::Handle* h = FakeVolume::handle_of(self);
    return h->owner->read(h, size, buffer);
  }
  static EFI_STATUS GetInfo(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                            void* buffer) {
    FakeVolume::Handle* h = FakeVolume::handle_of(self);
    return h->owner->get_info(h, type, size, buffer);
  }
};

FakeVolume::FakeVolume(FakeFirmware& fw) : fw_(fw) {
  fs_.protocol.Revision = 0x00010000;
  fs_.protocol.OpenVolume = FileServices::OpenVolume;
  fs_.owner = this;
  // The root lives outside files_; find returns it for the empty path.
  root_.directory = true;
  fw.install_protocol(handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_.protocol);
}

FakeFile& FakeVolume::add_file(const std::u16string& path, std::vector<uint8_t> data) {
  const size_t slash = path.rfind(u'\\');
  // Parents are added recursively: "a\\b\\c.dtb" adds "a\\b", which in turn adds "a".
  if (slash != std::u16string::npos) add_directory(path.substr(0, slash));
  FakeFile& file = files_[path];
  // Adding a path again resets its scripted failures along with its data. The map entry itself
  // stays, so references returned earlier remain valid.
  file = FakeFile{};
  file.data = std::move(data);
  return file;
}

FakeFile& FakeVolume::add_directory(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  if (slash != std::u16string::npos) add_directory(path.substr(0, slash));
  FakeFile& dir = files_[path];
  // An entry that already exists keeps its data and scripted answers and is only marked as a
  // directory.
  dir.directory = true;
  return dir;
}

size_t FakeVolume::open_handles() const {
  return static_cast<size_t>(std::count_if(handles_.begin(), handles_.end(),
                                           [](const std::unique_ptr<Handle>& h) { return !h->closed; }));
}

FakeVolume::Handle* FakeVolume::new_handle(const std::u16string& path) {
  // Value-initialization zeroes position, reads and closed. Protocol members not assigned below,
  // such as Write and SetPosition, stay null and must not be called.
  auto h = std::make_unique<Handle>();
  h->protocol.Revision = 0x00010000;
  h->protocol.Open = FileServices::Open;
  h->protocol.Close = FileServices::Close;
  h->protocol.Read = FileServices::Read;
  h->protocol.GetInfo = FileServices::GetInfo;
  h->owner = this;
  h->path = path;
  // The vector may move its pointers as it grows, but each Handle keeps its address, which callers
  // hold as their protocol pointer.
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

FakeVolume::Handle* FakeVolume::handle_of(EFI_FILE_PROTOCOL* self) {
  // Valid only while protocol remains the first member of Handle.
  return reinterpret_cast<Handle*>(self);
}

FakeFile* FakeVolume::find(const std::u16string& path) {
  if (path.empty()) return &root_;
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

EFI_STATUS FakeVolume::open_volume(EFI_FILE_PROTOCOL** root) {
  ++volume_opens_;
  if (open_volume_status != EFI_SUCCESS) return open_volume_status;
  *root = &new_handle(u"")->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::open(Handle* from, EFI_FILE_PROTOCOL** out, const CHAR16* name,
                            UINT64 mode, UINT64 attributes) {
  std::u16string text;
  for (const CHAR16* p = name; *p != 0; ++p) text.push_back(static_cast<char16_t>(*p));
  open_calls_.push_back({text, mode, attributes});
  if (from->closed) {
    ++calls_on_closed_;
    return EFI_INVALID_PARAMETER;
  }
  if (mode != EFI_FILE_MODE_READ) return EFI_ACCESS_DENIED;  // a read-only volume

  std::u16string path;
  // A leading backslash restarts at the root. Otherwise the name is joined to the handle's path:
  // "a.dtb" opened from "dir" gives "dir\\a.dtb". From the root, or with an empty name, no
  // separator is added, since "\\a.dtb" or "dir\\" would match no key. "." and ".." get no special
  // treatment.
  if (!text.empty() && text[0] == u'\\') {
    path = text.substr(1);
  } else if (from->path.empty() || text.empty()) {
    path = from->path + text;
  } else {
    path = from->path + u"\\" + text;
  }
  FakeFile* file = find(path);
  if (file == nullptr) return EFI_NOT_FOUND;
  if (file->open_status != EFI_SUCCESS) return file->open_status;
  *out = &new_handle(path)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::close(Handle* h) {
  if (h->closed) {
    ++calls_on_closed_;
    return EFI_INVALID_PARAMETER;
  }
  h->closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::read(Handle* h, UINTN* size, void* buffer) {
  read_requests_.push_back(*size);
  if (h->closed) {
    ++calls_on_closed_;
    return EFI_INVALID_PARAMETER;
  }
  // Never null: a handle's path was found when it was opened, and entries are not removed. Looking
  // it up on each call lets a test change the file while it is open.
  FakeFile& file = *find(h->path);
  // Failed reads count too. With fail_read_from at 1, the first Read succeeds and every later one
  // fails, leaving *size as it was.
  if (h->reads++ >= file.fail_read_from) return file.read_status;
  // The inner min keeps the subtraction from wrapping if data has shrunk below the position. With
  // 10 bytes of data, position 8 and a request for 4, n is 2; at the end it is 0, which is still a
  // success.
  uint64_t n = std::min<uint64_t>(*size, file.data.size() - std::min<uint64_t>(h->position, file.data.size()));
  if (file.read_chunk != 0) n = std::min<uint64_t>(n, file.read_chunk);
  if (n != 0) memcpy(buffer, file.data.data() + h->position, static_cast<size_t>(n));
  // Only bytes really copied advance the position; read_overstatement affects just the reported
  // size.
  h->position += n;
  *size = static_cast<UINTN>(n) + file.read_overstatement;
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::get_info(Handle* h, const EFI_GUID* type, UINTN* size, void* buffer) {
  get_info_requests_.push_back(*size);
  if (h->closed) {
    ++calls_on_closed_;
    return EFI_INVALID_PARAMETER;
  }
  if (memcmp(type, &EFI_FILE_INFO_ID, sizeof *type) != 0) return EFI_UNSUPPORTED;
  FakeFile& file = *find(h->path);
  if (file.get_info_status != EFI_SUCCESS) return file.get_info_status;

  const size_t slash = h->path.rfind(u'\\');
  const std::u16string leaf = slash == std::u16string::npos ? h->path : h->path.substr(slash + 1);
  // Counted in bytes, with the terminating NUL: 92 for "a.dtb", and 82 for the root, whose name is
  // empty.
  const UINTN needed = static_cast<UINTN>(offsetof(EFI_FILE_INFO, FileName) + (leaf.size() + 1) * 2);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = file.reported_size ? *file.reported_size : file.data.size();
  // Rounds up to whole 512-byte blocks: 513 becomes 1024, while 0 stays 0.
  info.PhysicalSize = (info.FileSize + 511) & ~UINT64{511};
  info.Attribute = file.directory ? EFI_FILE_DIRECTORY : 0;
  // The whole answer is built aside so that info_bytes can cut it short at any byte. The cap at
  // needed keeps the final copy inside both this vector and the caller's buffer, and info.Size
  // still states the full length.
  std::vector<uint8_t> answer(needed);
  memcpy(answer.data(), &info, offsetof(EFI_FILE_INFO, FileName));
  memcpy(answer.data() + offsetof(EFI_FILE_INFO, FileName), leaf.c_str(), (leaf.size() + 1) * 2);
  *size = file.info_bytes ? std::min(*file.info_bytes, needed) : needed;
  memcpy(buffer, answer.data(), *size);
  return EFI_SUCCESS;
}

}  // namespace fakefw
