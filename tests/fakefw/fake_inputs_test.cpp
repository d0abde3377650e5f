// The behaviour of the volume and device-path doubles that the boot-input
// tests rely on but do not reach through the stub.
#include <gtest/gtest.h>

#include <vector>

#include "tests/fakefw/fake_file_system.h"
#include "tests/fakefw/fakefw.h"

namespace {

using fakefw::FakeFirmware;

// A device path of the given nodes and the end node.
std::vector<uint8_t> path_of(std::vector<std::vector<uint8_t>> nodes) {
  // Joins the nodes end to end. The four bytes added are the end node: type 0x7f, subtype 0xff and
  // a little-endian length of 4.
  std::vector<uint8_t> bytes;
  for (const auto& node : nodes) bytes.insert(bytes.end(), node.begin(), node.end());
  bytes.insert(bytes.end(), {0x7f, 0xff, 0x04, 0x00});
  return bytes;
}

TEST(StubFakeDevicePaths, LongestPrefixWithTheProtocolWins) {
  FakeFirmware fw;
  // A node starts with type, subtype and a 16-bit length that counts this header. So a is 6 bytes
  // with two of data, b is a bare 4-byte header, and wanted is 6 + 4 + 4 = 14 bytes.
  const std::vector<uint8_t> a = {0x01, 0x01, 0x06, 0x00, 0xaa, 0xbb};
  const std::vector<uint8_t> b = {0x01, 0x02, 0x04, 0x00};
  const std::vector<uint8_t> wanted = path_of({a, b});
  // A handle for a alone, one for a then b, one for a then b without the
  // protocol asked for, and one whose first node differs from a.
  std::vector<uint8_t> only_a = path_of({a}), both = path_of({a, b}), bare = path_of({a, b});
  std::vector<uint8_t> partial = path_of({{0x01, 0x01, 0x05, 0x00, 0xaa}});
  char h1, h2, h3, h4;
  static const EFI_GUID wanted_protocol = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  fw.install_protocol(&h1, EFI_DEVICE_PATH_PROTOCOL_GUID, only_a.data());
  // Nothing is called through this interface; the test needs only its presence, so the handle's
  // own address serves.
  fw.install_protocol(&h1, wanted_protocol, &h1);
  fw.install_protocol(&h2, EFI_DEVICE_PATH_PROTOCOL_GUID, both.data());
  fw.install_protocol(&h2, wanted_protocol, &h2);
  fw.install_protocol(&h3, EFI_DEVICE_PATH_PROTOCOL_GUID, bare.data());
  fw.install_protocol(&h4, EFI_DEVICE_PATH_PROTOCOL_GUID, partial.data());
  fw.install_protocol(&h4, wanted_protocol, &h4);

  EFI_DEVICE_PATH_PROTOCOL* cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      const_cast<uint8_t*>(wanted.data()));
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(fw.boot_services().LocateDevicePath(&wanted_protocol, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &h2);
  // Both nodes matched, so the cursor moved 6 + 4 = 10 bytes and stands at the end node. h3 has
  // the same path but lacks the protocol.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(cursor), wanted.data() + 10);

  fw.remove_handle(&h2);
  // The successful search moved the cursor, so it goes back to the start before the next one.
  cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(wanted.data()));
  ASSERT_EQ(fw.boot_services().LocateDevicePath(&wanted_protocol, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &h1);
  // With h2 gone only a matches, which leaves the cursor 6 bytes in, at b.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(cursor), wanted.data() + 6);

  fw.remove_handle(&h1);
  // The cursor still stands at b here, and neither h3 nor h4 qualifies: one lacks the protocol,
  // the other has a different path.
  EXPECT_EQ(fw.boot_services().LocateDevicePath(&wanted_protocol, &cursor, &found), EFI_NOT_FOUND);
}

TEST(StubFakeVolume, OpensNestedPathsAndSizesItsInformation) {
  FakeFirmware fw;
  fakefw::FakeVolume volume(fw);
  volume.add_file(u"boot\\x\\a.dtb", {1, 2, 3});
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(volume.protocol()->OpenVolume(volume.protocol(), &root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* dir = nullptr;
  ASSERT_EQ(root->Open(root, &dir, reinterpret_cast<const CHAR16*>(u"boot\\x"), EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL* file = nullptr;
  // The name is taken relative to dir, so this reaches boot\x\a.dtb. The same name opened from
  // root below finds nothing.
  ASSERT_EQ(dir->Open(dir, &file, reinterpret_cast<const CHAR16*>(u"a.dtb"), EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL* missing = nullptr;
  EXPECT_EQ(root->Open(root, &missing, reinterpret_cast<const CHAR16*>(u"a.dtb"), EFI_FILE_MODE_READ, 0),
            EFI_NOT_FOUND);

  // 80 bytes and "a.dtb" with its terminator.
  alignas(8) uint8_t info[100];
  UINTN size = 10;
  EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info), EFI_BUFFER_TOO_SMALL);
  // Five letters and the terminator take 6 * 2 = 12 bytes, and 80 + 12 = 92. The failed call
  // reports the size needed through the same variable.
  EXPECT_EQ(size, 92u);
  size = sizeof info;
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO*>(info)->FileSize, 3u);

  uint8_t data[8] = {};
  size = sizeof data;
  ASSERT_EQ(file->Read(file, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[2], 3);
  size = sizeof data;
  ASSERT_EQ(file->Read(file, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);  // at the end

  // Root, dir and file are open; the failed open added no handle.
  EXPECT_EQ(volume.open_handles(), 3u);
  for (EFI_FILE_PROTOCOL* h : {file, dir, root}) EXPECT_EQ(h->Close(h), EFI_SUCCESS);
  // A second close is refused and counted, which accounts for the one call on a closed handle
  // expected below.
  EXPECT_EQ(file->Close(file), EFI_INVALID_PARAMETER);
  EXPECT_EQ(volume.open_handles(), 0u);
  EXPECT_EQ(volume.calls_on_closed_handles(), 1u);
}

}  // namespace
