// PCI I/O.
// Laid out as stub/support/uefi.h lays out every firmware record.
#pragma once

#include "stub/support/uefi.h"

// Declares the table through which a driver reaches one PCI device: its memory and I/O BARs, its
// configuration space, its DMA mappings and its attributes. Every service takes the protocol
// pointer first, which selects the device. The accessor pairs are embedded by value, so each takes
// two pointer slots in the table, and the asserts check the offsets that follow from 4-byte
// pointers.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // Each value is the base-2 logarithm of the access size in bytes: EfiPciIoWidthUint32 is 2, and
  // 1 << 2 is 4 bytes.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

// Set replaces the whole attribute mask, while Enable and Disable change only the bits passed. Get
// and Supported deliver a mask through the result pointer.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
};

// Declared ahead because the accessor records take pointers to it, while it holds those records by
// value and so must be defined after them.
struct EFI_PCI_IO_PROTOCOL;

// Memory, I/O and configuration accessors share one shape.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  // The count is in units of width, not in bytes: EfiPciIoWidthUint32 with a count of 3 fills 12
  // bytes of buffer.
  EFI_STATUS(EFIAPI* Read)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT8 bar_index, UINT64 offset, UINTN count, void* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT8 bar_index, UINT64 offset, UINTN count, void* buffer);
};

// Configuration space belongs to no BAR, so these accessors take no BAR index, and their offset is
// 32 bits wide. They cannot be swapped for the Mem and Io accessors.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_STATUS(EFIAPI* Read)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, void* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, void* buffer);
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_STATUS(EFIAPI* PollMem)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                              UINT8 bar_index, UINT64 offset, UINT64 mask, UINT64 value,
                              UINT64 delay, UINT64* result);
  EFI_STATUS(EFIAPI* PollIo)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                             UINT8 bar_index, UINT64 offset, UINT64 mask, UINT64 value,
                             UINT64 delay, UINT64* result);
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                              UINT8 dest_bar_index, UINT64 dest_offset, UINT8 src_bar_index,
                              UINT64 src_offset, UINTN count);
  // number_of_bytes goes in and out: the firmware may map less than was asked for, so the caller
  // has to read it back. The mapping value is what Unmap takes later.
  EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* self, UINT32 operation, void* host_address,
                          UINTN* number_of_bytes, EFI_PHYSICAL_ADDRESS* device_address,
                          void** mapping);
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* self, void* mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* self, EFI_ALLOCATE_TYPE type,
                                     EFI_MEMORY_TYPE memory_type, UINTN pages, void** host_address,
                                     UINT64 attributes);
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* self, UINTN pages, void* host_address);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* self);
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment_number,
                                  UINTN* bus_number, UINTN* device_number,
                                  UINTN* function_number);
  EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* self,
                                 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                 UINT64 attributes, UINT64* result);
  EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, UINT8 bar_index,
                                       UINT64* supports, void** resources);
  EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, UINT64 attributes,
                                       UINT8 bar_index, UINT64* offset, UINT64* length);
  UINT64 RomSize;
  void* RomImage;
};
// Two poll pointers and two accessor pairs come first: 2 * 4 + 2 * 8 = 24.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "PCI I/O layout");
// The Pci pair ends at 32, and six pointers from CopyMem to Flush bring this to 56.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "PCI I/O layout");
