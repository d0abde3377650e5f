/*
 * Stands in for PCI devices and for the two boot services used to find and detach them. The bus
 * object swaps its own functions into the boot-services table and reaches itself through a
 * file-level pointer, while each function object is found from its protocol's self pointer.
 * Disconnects and configuration accesses draw stamps from one counter, which puts them in a single
 * order across objects.
 */
#include "tests/fakefw/fake_pci_io.h"

#include <stdlib.h>
#include <string.h>

namespace fakefw {
namespace {

FakePciBus* current_bus = nullptr;
// Not reset between buses, so stamps are for comparing, not for matching against fixed numbers.
uint64_t clock_ticks = 0;

}  // namespace

// --- the bus ----------------------------------------------------------------

FakePciBus::FakePciBus(FakeFirmware& fw)
    : fw_(fw),
      previous_disconnect_(fw.boot_services().DisconnectController),
      previous_locate_(fw.boot_services().LocateHandle) {
  if (current_bus != nullptr) abort();  // one bus at a time
  current_bus = this;
  fw.boot_services().DisconnectController = DisconnectController;
  fw.boot_services().LocateHandle = LocateHandle;
}

FakePciBus::~FakePciBus() {
  // Puts back what the constructor saved, so a double placed in either slot later has to be
  // removed before this bus.
  fw_.boot_services().DisconnectController = previous_disconnect_;
  fw_.boot_services().LocateHandle = previous_locate_;
  current_bus = nullptr;
}

std::vector<EFI_HANDLE> FakePciBus::disconnected() const {
  std::vector<EFI_HANDLE> out;
  for (const Disconnect& d : disconnects_) out.push_back(d.controller);
  return out;
}

EFI_STATUS FakePciBus::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver,
                                            EFI_HANDLE child) {
  // Logged whatever status is scripted, and not passed on to the previous function.
  current_bus->disconnects_.push_back({controller, driver, child, ++clock_ticks});
  return current_bus->disconnect_status;
}

EFI_STATUS FakePciBus::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                    UINTN* size, EFI_HANDLE* buffer) {
  FakePciBus& bus = *current_bus;
  // The counter advances on failed calls too. With a failure scripted for 1, the first call
  // reaches the firmware and the second returns the scripted status without reaching it.
  auto failure = bus.locate_handle_failures.find(bus.locate_handle_calls_++);
  if (failure != bus.locate_handle_failures.end()) return failure->second;
  const EFI_STATUS status = bus.previous_locate_(type, guid, key, size, buffer);
  // Size-only queries stay exact. The overstatement is in bytes: a 16-byte list with an
  // overstatement of 8 reports 24.
  if (status == EFI_SUCCESS && buffer != nullptr) *size += bus.list_overstatement;
  return status;
}

// --- a function -------------------------------------------------------------

FakePciFunction::FakePciFunction(FakeFirmware& fw, uint32_t bus, uint32_t device,
                                 uint32_t function, uint16_t class_word, uint16_t command)
    : bus_(bus), device_(device), function_(function) {
  // Copied in host byte order. On a little-endian host, 0x0300 puts 0x00 at 0x0a and 0x03 at 0x0b,
  // as PCI lays out the subclass and base class.
  memcpy(config_ + 0x0a, &class_word, 2);
  memcpy(config_ + 0x04, &command, 2);
  interface_.protocol.GetLocation = GetLocation;
  interface_.protocol.Pci.Read = Read;
  interface_.protocol.Pci.Write = Write;
  interface_.owner = this;
  fw.install_protocol(handle(), EFI_PCI_IO_PROTOCOL_GUID, &interface_.protocol);
}

// Reads the stored bytes directly, so it adds no access record and ignores failing_reads. The
// offset must be 254 or less.
uint16_t FakePciFunction::config16(uint32_t offset) const {
  uint16_t value;
  memcpy(&value, config_ + offset, 2);
  return value;
}

std::vector<FakePciFunction::Access> FakePciFunction::writes() const {
  std::vector<Access> out;
  for (const Access& a : accesses_) {
    if (a.write) out.push_back(a);
  }
  return out;
}

FakePciFunction& FakePciFunction::of(EFI_PCI_IO_PROTOCOL* self) {
  return *reinterpret_cast<Interface*>(self)->owner;
}

EFI_STATUS FakePciFunction::GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                        UINTN* device, UINTN* function) {
  FakePciFunction& f = of(self);
  // On a scripted failure the four outputs keep the caller's values.
  if (f.location_status != EFI_SUCCESS) return f.location_status;
  *segment = 0;
  *bus = f.bus_;
  *device = f.device_;
  *function = f.function_;
  return EFI_SUCCESS;
}

EFI_STATUS FakePciFunction::Read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                 UINT32 offset, UINTN count, void* buffer) {
  return of(self).access(false, width, offset, count, buffer);
}

EFI_STATUS FakePciFunction::Write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                  UINT32 offset, UINTN count, void* buffer) {
  return of(self).access(true, width, offset, count, buffer);
}

EFI_STATUS FakePciFunction::access(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, void* buffer) {
  // Only what the configuration header holds, one 16-bit field at a time:
  // anything else is a caller's fault that the test should see.
  if (width != EfiPciIoWidthUint16 || count != 1 || offset % 2 != 0 || offset + 2 > sizeof(config_)) {
    // Refused calls are logged with value 0, and the buffer is not touched.
    accesses_.push_back({write, width, offset, count, 0, ++clock_ticks});
    return EFI_INVALID_PARAMETER;
  }
  const bool fails = (write ? failing_writes : failing_reads).count(offset) != 0;
  uint16_t value = 0;
  // Taken before the failure is applied, so a failed write still records what the caller tried to
  // store. A failed read records 0 and leaves the buffer alone.
  if (write) memcpy(&value, buffer, 2);
  if (!fails) {
    if (write) {
      memcpy(config_ + offset, &value, 2);
    } else {
      memcpy(buffer, config_ + offset, 2);
      memcpy(&value, config_ + offset, 2);
    }
  }
  accesses_.push_back({write, width, offset, count, value, ++clock_ticks});
  return fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace fakefw
