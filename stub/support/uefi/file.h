// Simple File System and File.
// Laid out as stub/support/uefi.h lays out every firmware record.
#pragma once

#include "stub/support/uefi.h"

// Declares the records through which a volume's files are reached. OpenVolume hands out the root
// directory as an EFI_FILE_PROTOCOL, Open on that yields further files and directories, and
// GetInfo called with EFI_FILE_INFO_ID fills an EFI_FILE_INFO. Member order and widths are the
// firmware's binary interface, so the assertions pin the offsets.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
// EFI_FILE_INFO.Attribute: the name is a directory.
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ull;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                           const CHAR16* file_name, UINT64 open_mode, UINT64 attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* self);
  // *buffer_size carries the buffer's capacity in and the number of bytes delivered out.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* self, UINT64* position);
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* self, UINT64 position);
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                              UINTN* buffer_size, void* buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                              UINTN buffer_size, const void* buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* self);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "file protocol layout");
// Seven pointers lie between offset 8 and GetInfo: 8 + 7 * 4 = 36, which holds only with 4-byte
// pointers.
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "file protocol layout");

struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // The name runs on past the struct up to its NUL, so a buffer is sized from this member's
  // offset: "a.dtb" needs 80 + 6 * 2 = 92 bytes.
  CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "file information layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "file system layout");
