// PCI bus-master disabling: which functions lose their drivers, which
// bridges stop mastering the bus, and what is reported.
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stub/services/pci.h"
#include "tests/fakefw/fake_pci_io.h"
#include "tests/stub-support/stub_test.h"

namespace {

using fakefw::FakeFirmware;
using fakefw::FakePciBus;
using fakefw::FakePciFunction;
using namespace stub;

// Runs disable_pci_bridge_bus_mastering against a fake PCI bus and judges it by what the fakes
// record: disconnects, config space accesses, pool requests and console text. The expected work is
// two passes over one handle list. The first disconnects drivers from functions off bus 0, with
// some exceptions, and the second clears the bus master bit in the command register of PCI
// bridges. In the main test each table row sets up one function and states its outcome. The
// failure test covers the lookups and the allocation that come before the passes, where a failure
// must leave the devices untouched.
const std::string LOCATE_FAILED = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string ALLOCATE_FAILED = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string WRITE_FAILED = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

std::string console(const FakeFirmware& fw) { return stub_test::printable(fw.console_output()); }
std::string shown(const std::string& text) { return stub_test::printable(fakefw::utf16(text.c_str())); }

class StubPci : public stub_test::FirmwareTest {
 protected:
  // Takes fw, which the base class has already built by the time members are initialised.
  FakePciBus bus{fw};
};

TEST_F(StubPci, DisconnectsOffBusZeroAndClearsBridgeMastering) {
  // Names the one firmware call that fails for a row. The two reads are told apart by config
  // offset, so a row can lose its class word and still have a readable command word, or the
  // reverse.
  enum Fault { NONE, LOCATION, CLASS_READ, COMMAND_READ, COMMAND_WRITE };
  struct Row {
    const char* name;
    uint32_t bus;
    uint16_t class_word;
    uint16_t command;
    Fault fault;
    bool disconnected;
    uint16_t command_after;
    // True when a write is attempted, even if it is refused: the COMMAND_WRITE row expects a write
    // while command_after stays 0x0007.
    bool written;
  };
  // All rows are handled by a single call, so one failing function must not stop those after it:
  // the bridge on bus 3 still goes from 0x0407 to 0x0403 after the write before it failed. A
  // failed location lookup spares the drivers but not the mastering bit, which is cleared from
  // 0x0006 to 0x0002.
  const Row rows[] = {
      {"bridge on bus 0", 0, 0x0604, 0x0007, NONE, false, 0x0003, true},
      {"network controller on bus 0", 0, 0x0200, 0x0007, NONE, false, 0x0007, false},
      {"VGA display on bus 1", 1, 0x0300, 0x0007, NONE, false, 0x0007, false},
      {"3D display on bus 1", 1, 0x0302, 0x0007, NONE, true, 0x0007, false},
      {"bridge on bus 2 not mastering", 2, 0x0604, 0x0003, NONE, true, 0x0003, false},
      {"bridge whose write fails", 1, 0x0604, 0x0007, COMMAND_WRITE, true, 0x0007, true},
      {"bridge after the failed one", 3, 0x0604, 0x0407, NONE, true, 0x0403, true},
      {"bridge without a location", 4, 0x0604, 0x0006, LOCATION, false, 0x0002, true},
      {"class unreadable", 5, 0x0604, 0x0007, CLASS_READ, false, 0x0007, false},
      {"bridge with an unreadable command", 6, 0x0604, 0x0007, COMMAND_READ, true, 0x0007, false},
      {"other bridge class (PCI-to-PCMCIA)", 7, 0x0605, 0x0007, NONE, true, 0x0007, false},
  };
  std::vector<std::unique_ptr<FakePciFunction>> functions;
  for (const Row& row : rows) {
    functions.emplace_back(new FakePciFunction(fw, row.bus, 0, 0, row.class_word, row.command));
    FakePciFunction& f = *functions.back();
    if (row.fault == LOCATION) f.location_status = EFI_DEVICE_ERROR;
    if (row.fault == CLASS_READ) f.failing_reads.insert(PCI_CLASS_OFFSET);
    if (row.fault == COMMAND_READ) f.failing_reads.insert(PCI_COMMAND_OFFSET);
    if (row.fault == COMMAND_WRITE) f.failing_writes.insert(PCI_COMMAND_OFFSET);
  }
  // A handle whose PCI I/O interface is null is passed over by both passes.
  char null_interface = 0;
  fw.install_protocol(&null_interface, EFI_PCI_IO_PROTOCOL_GUID, nullptr);

  disable_pci_bridge_bus_mastering();

  // Filled in the order the functions were created, so the comparison below checks the order of
  // the disconnects as well as which handles they hit.
  std::vector<EFI_HANDLE> expected_disconnects;
  for (size_t i = 0; i < functions.size(); ++i) {
    const Row& row = rows[i];
    FakePciFunction& f = *functions[i];
    if (row.disconnected) expected_disconnects.push_back(f.handle());
    EXPECT_EQ(f.config16(PCI_COMMAND_OFFSET), row.command_after) << row.name;
    const std::vector<FakePciFunction::Access> writes = f.writes();
    // An assertion rather than an expectation, because writes[0] is read below.
    ASSERT_EQ(writes.size(), row.written ? 1u : 0u) << row.name;
    for (const FakePciFunction::Access& a : f.accesses()) {
      EXPECT_EQ(a.width, EfiPciIoWidthUint16) << row.name;
      EXPECT_EQ(a.count, 1u) << row.name;
    }
    if (row.written) {
      EXPECT_EQ(writes[0].offset, PCI_COMMAND_OFFSET) << row.name;
      // This is the value sent, not the value held afterwards. Only bit 2 may differ from the
      // command that was read.
      EXPECT_EQ(writes[0].value, row.command & ~0x0004) << row.name;
    }
  }
  EXPECT_EQ(bus.disconnected(), expected_disconnects);
  for (const FakePciBus::Disconnect& d : bus.disconnects()) {
    // With no driver and no child named, DisconnectController detaches all drivers from the
    // handle.
    EXPECT_EQ(d.driver, nullptr);
    EXPECT_EQ(d.child, nullptr);
  }

  // Every disconnect comes before any write.
  uint64_t last_disconnect = 0;
  for (const FakePciBus::Disconnect& d : bus.disconnects()) last_disconnect = std::max(last_disconnect, d.at);
  for (auto& f : functions) {
    for (const FakePciFunction::Access& a : f->writes()) EXPECT_GT(a.at, last_disconnect);
  }

  EXPECT_EQ(console(fw), shown(WRITE_FAILED)) << "one message, for the failed write only";
  EXPECT_EQ(fw.live_pool_blocks(), 0u) << "the handle list is freed";
  ASSERT_EQ(fw.pool_requests().size(), 1u);
  // One list serves both passes. It holds the 11 rows plus the handle with the null interface: 12
  // handles, or 96 bytes with 8-byte pointers.
  EXPECT_EQ(fw.pool_requests()[0], (functions.size() + 1) * sizeof(EFI_HANDLE));
}

// A firmware that returns a larger size than the list it was given: only
// the handles the list holds are visited, each once in either pass.
TEST_F(StubPci, ReturnedSizeBeyondTheListCountsOnlyTheList) {
  FakePciFunction bridge(fw, 1, 0, 0, PCI_CLASS_BRIDGE_PCI, 0x0007);
  bus.list_overstatement = 16 * sizeof(EFI_HANDLE);

  disable_pci_bridge_bus_mastering();

  EXPECT_EQ(bus.disconnected(), std::vector<EFI_HANDLE>{bridge.handle()});
  EXPECT_EQ(bridge.config16(PCI_COMMAND_OFFSET), 0x0003);
  EXPECT_EQ(console(fw), "");
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(StubPci, NoPciHandles) {
  disable_pci_bridge_bus_mastering();
  EXPECT_TRUE(fw.console_output().empty());
  EXPECT_TRUE(fw.pool_requests().empty());
  // The size query alone settles that there is nothing to do, so no second lookup follows.
  EXPECT_EQ(bus.locate_handle_calls(), 1u);
}

TEST(StubPciFailure, LocateAndPool) {
  struct Row {
    const char* name;
    EFI_STATUS size_query;  // EFI_BUFFER_TOO_SMALL: the firmware's answer
    bool pool_fails;
    EFI_STATUS second_locate;
    std::string messages;
    size_t pool_requests;
  };
  const Row rows[] = {
      {"size query succeeds", EFI_SUCCESS, false, EFI_SUCCESS, "", 0},
      {"size query fails", EFI_INVALID_PARAMETER, false, EFI_SUCCESS, LOCATE_FAILED, 0},
      {"handle list not allocated", EFI_BUFFER_TOO_SMALL, true, EFI_SUCCESS, ALLOCATE_FAILED, 1},
      {"second locate fails", EFI_BUFFER_TOO_SMALL, false, EFI_DEVICE_ERROR, LOCATE_FAILED, 1},
  };
  for (const Row& row : rows) {
    stub_test::reset_stub_flags();
    FakeFirmware fw;
    FakePciBus bus(fw);
    FakePciFunction bridge(fw, 1, 0, 0, PCI_CLASS_BRIDGE_PCI, 0x0007);
    // The key is the number of the lookup call: 0 is the size query, 1 is the call that fetches
    // the handles. EFI_BUFFER_TOO_SMALL needs no entry, as the fake gives that answer itself.
    if (row.size_query != EFI_BUFFER_TOO_SMALL) bus.locate_handle_failures[0] = row.size_query;
    if (row.second_locate != EFI_SUCCESS) bus.locate_handle_failures[1] = row.second_locate;
    if (row.pool_fails) fw.fail_pool_allocation(0);

    disable_pci_bridge_bus_mastering();

    EXPECT_EQ(console(fw), shown(row.messages)) << row.name;
    EXPECT_EQ(fw.pool_requests().size(), row.pool_requests) << row.name;
    EXPECT_EQ(fw.live_pool_blocks(), 0u) << row.name;
    EXPECT_TRUE(bus.disconnects().empty()) << row.name;
    // Not even a config read may happen on the bridge, although it sits on bus 1 with mastering on
    // and would otherwise be changed.
    EXPECT_TRUE(bridge.accesses().empty()) << row.name;
    EXPECT_EQ(bridge.config16(PCI_COMMAND_OFFSET), 0x0007) << row.name;
  }
}

}  // namespace
