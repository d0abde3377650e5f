// PCI functions for host tests: PCI I/O instances on handles of their own,
// each with a location and a configuration space whose reads and writes
// can be made to fail, and DisconnectController recorded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <vector>

#include "stub/support/uefi/pci_io.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

// The bus the functions sit on: records DisconnectController and can script
// the answers of LocateHandle.  One at a time; the destructor gives both
// slots back.
// Every disconnect and configuration access below is stamped from one
// clock, so that a test can tell the order of calls across functions.

class FakePciBus {
 public:
  explicit FakePciBus(FakeFirmware& fw);
  ~FakePciBus();
  FakePciBus(const FakePciBus&) = delete;
  FakePciBus& operator=(const FakePciBus&) = delete;

  struct Disconnect {
    EFI_HANDLE controller;
    EFI_HANDLE driver;
    EFI_HANDLE child;
    uint64_t at;  // the stamp of the call
  };
  const std::vector<Disconnect>& disconnects() const { return disconnects_; }
  // Controllers disconnected, in order.
  std::vector<EFI_HANDLE> disconnected() const;
  EFI_STATUS disconnect_status = EFI_SUCCESS;

  // The status that LocateHandle call number n (from 0) returns instead of
  // the firmware's answer.
  std::map<size_t, EFI_STATUS> locate_handle_failures;
  size_t locate_handle_calls() const { return locate_handle_calls_; }
  // Added to the size that a successful LocateHandle with a buffer
  // reports, beyond the handles it wrote there.
  UINTN list_overstatement = 0;

 private:
  static EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                 UINTN* size, EFI_HANDLE* buffer);

  FakeFirmware& fw_;
  decltype(EFI_BOOT_SERVICES::DisconnectController) previous_disconnect_;
  decltype(EFI_BOOT_SERVICES::LocateHandle) previous_locate_;
  std::vector<Disconnect> disconnects_;
  size_t locate_handle_calls_ = 0;
};

class FakePciFunction {
 public:
  // Installs a PCI I/O instance at segment 0, bus:device.function, with
  // the class word at 0x0a and the command register at 0x04.
  FakePciFunction(FakeFirmware& fw, uint32_t bus, uint32_t device, uint32_t function,
                  uint16_t class_word, uint16_t command);
  FakePciFunction(const FakePciFunction&) = delete;
  FakePciFunction& operator=(const FakePciFunction&) = delete;

  EFI_HANDLE handle() { return &handle_tag_; }

  EFI_STATUS location_status = EFI_SUCCESS;
  // Configuration offsets whose reads or writes fail with EFI_DEVICE_ERROR.
  std::set<uint32_t> failing_reads;
  std::set<uint32_t> failing_writes;

  uint16_t config16(uint32_t offset) const;

  struct Access {
    bool write;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    uint32_t offset;
    UINTN count;
    uint16_t value;  // what was written, or read (when it succeeded)
    uint64_t at;     // the stamp of the call
  };
  const std::vector<Access>& accesses() const { return accesses_; }
  // Successful and failed writes, in order.
  std::vector<Access> writes() const;

 private:
  struct Interface {
    EFI_PCI_IO_PROTOCOL protocol;  // first: the firmware hands out its address
    FakePciFunction* owner;
  };
  static FakePciFunction& of(EFI_PCI_IO_PROTOCOL* self);
  static EFI_STATUS GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                UINTN* device, UINTN* function);
  static EFI_STATUS Read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                         UINTN count, void* buffer);
  static EFI_STATUS Write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                          UINT32 offset, UINTN count, void* buffer);
  EFI_STATUS access(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                    void* buffer);

  Interface interface_{};
  char handle_tag_ = 0;
  uint32_t bus_, device_, function_;
  uint8_t config_[256] = {};
  std::vector<Access> accesses_;
};

}  // namespace fakefw
