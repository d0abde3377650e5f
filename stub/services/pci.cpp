#include "stub/services/pci.h"

#include "stub/support/console.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi/pci_io.h"

namespace stub {
namespace {

// The PCI I/O interface on handle, or null.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = nullptr;
  if (efi_error(boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                reinterpret_cast<void**>(&pci)))) {
    return nullptr;
  }
  return pci;
}

// Callers must test the result before using value, which they leave uninitialised.
bool read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return !efi_error(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

// Drivers leave every function outside bus 0 (the root complex's own
// devices stay bound), except a VGA-compatible display that the console may
// still be using.
void disconnect_function(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) return;
  UINTN segment, bus, device, function;
  if (efi_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0) return;
  uint16_t class_word;
  // Sub-class 0x00 and base class 0x03, read as one little-endian word, give 0x0300. An unreadable
  // class leaves the drivers bound.
  if (!read_config16(pci, PCI_CLASS_OFFSET, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA) {
    return;
  }
  // Null driver and child arguments ask for all drivers to be detached from the handle.
  boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void clear_bridge_bus_master(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) return;
  uint16_t class_word;
  if (!read_config16(pci, PCI_CLASS_OFFSET, &class_word) || class_word != PCI_CLASS_BRIDGE_PCI) {
    return;
  }
  uint16_t command;
  if (!read_config16(pci, PCI_COMMAND_OFFSET, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0) {
    return;
  }
  // Clears bit 2 alone: 0x0007 becomes 0x0003.
  command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
  if (efi_error(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command))) {
    console_print(MSG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void disable_pci_bridge_bus_mastering() {
  EFI_BOOT_SERVICES* bs = boot_services();
  UINTN size = 0;
  EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    console_print(MSG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  const UINTN allocated = size;
  EFI_HANDLE* handles = nullptr;
  if (efi_error(bs->AllocatePool(EfiLoaderData, allocated, reinterpret_cast<void**>(&handles)))) {
    console_print(MSG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
  if (efi_error(status)) {
    console_print(MSG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    bs->FreePool(handles);
    return;
  }

  // Every driver is gone before any bridge stops mastering the bus; a
  // function disconnected above is still visited below.  A returned size
  // beyond the list counts only the handles it holds.
  const UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);
  for (UINTN i = 0; i < count; ++i) disconnect_function(handles[i]);
  for (UINTN i = 0; i < count; ++i) clear_bridge_bus_master(handles[i]);
  bs->FreePool(handles);
}

}  // namespace stub
