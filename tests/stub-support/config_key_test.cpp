// Configuration-table lookup and the wait for a key or a timeout.
#include "stub/support/config_table.h"
#include "stub/support/key_wait.h"
#include "stub_test.h"

namespace {

using namespace stub;

class StubConfigTable : public stub_test::FirmwareTest {};

// Lookups are interleaved with additions, so each expectation depends on what has been added by
// then. GUIDs must match in full: the two near misses flip one bit at either end of the DTB GUID,
// which a comparison of only part of it could overlook.
TEST_F(StubConfigTable, Lookup) {
  int dtb = 0, first = 0, second = 0;
  EXPECT_EQ(get_configuration_table(EFI_DTB_TABLE_GUID), nullptr);  // empty array

  EFI_GUID almost = EFI_DTB_TABLE_GUID;
  almost.Data4[7] ^= 1;  // differs in the last of its 16 bytes
  fw.add_configuration_table(EFI_PROPERTIES_TABLE_GUID, &first);
  fw.add_configuration_table(almost, &second);
  EXPECT_EQ(get_configuration_table(EFI_DTB_TABLE_GUID), nullptr);

  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &dtb);
  // A second entry under the same GUID with another pointer. The lookup still returns &first, so
  // the scan runs in table order and stops at the first match.
  fw.add_configuration_table(EFI_PROPERTIES_TABLE_GUID, &second);
  EXPECT_EQ(get_configuration_table(EFI_DTB_TABLE_GUID), &dtb);
  EXPECT_EQ(get_configuration_table(EFI_PROPERTIES_TABLE_GUID), &first);  // the first of two
  EXPECT_EQ(get_configuration_table(almost), &second);
  EFI_GUID first_byte = EFI_DTB_TABLE_GUID;
  first_byte.Data1 ^= 0x01;
  EXPECT_EQ(get_configuration_table(first_byte), nullptr);
}

class StubKeyWait : public stub_test::FirmwareTest {};

TEST_F(StubKeyWait, KeyFirst) {
  fw.queue_key(0, u'y');
  // ScanCode starts at 0xFFFF so that the 0 expected below proves the field was written from the
  // queued key.
  EFI_INPUT_KEY key = {0xFFFF, 0};
  EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(key.ScanCode, 0);
  ASSERT_EQ(fw.created_events().size(), 1u);
  const fakefw::Event& timer = *fw.created_events()[0];
  EXPECT_EQ(timer.type, EVT_TIMER);
  EXPECT_EQ(timer.delay, TimerRelative);
  // UEFI timers count in units of 100 ns and the timeout is given in microseconds, hence the
  // factor of 10: 10000000 us becomes 100000000 units, or 10 seconds.
  EXPECT_EQ(timer.trigger_time, 100000000u);
  ASSERT_EQ(fw.waits().size(), 1u);
  // The order matters as well as the contents: WaitForEvent reports the index of the signaled
  // event, so the key event is at 0 and the timer at 1.
  EXPECT_EQ(fw.waits()[0], (std::vector<EFI_EVENT>{fw.wait_for_key_event(), fw.created_events()[0]}));
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(StubKeyWait, TimeoutLeavesTheKey) {
  EFI_INPUT_KEY key = {0x1234, 0x5678};
  // No key is queued, so only the timer can end the wait. The product 0xFFFFFFFF * 10 needs 64
  // bits; in 32 bits it would wrap to 4294967286.
  EXPECT_EQ(wait_for_key_or_timeout(0xFFFFFFFF, &key), EFI_TIMEOUT);
  EXPECT_EQ(key.ScanCode, 0x1234);
  EXPECT_EQ(key.UnicodeChar, 0x5678);
  ASSERT_EQ(fw.created_events().size(), 1u);
  EXPECT_EQ(fw.created_events()[0]->trigger_time, 42949672950ull);  // no 32-bit overflow
  EXPECT_EQ(fw.open_events(), 0u);
}

// Uses TEST rather than the fixture because each row builds its own firmware. The rows follow the
// order of the calls, and the two counts show how far the wait got before it stopped: a failed
// SetTimer leaves one event created but no wait made.
TEST(StubKeyWaitFailure, EachServiceFailing) {
  struct Row {
    const char* name;
    void (*script)(fakefw::FakeFirmware&);
    EFI_STATUS expected;
    size_t events_created;
    size_t waits;
  };
  const Row rows[] = {
      {"no ConIn", [](fakefw::FakeFirmware& f) { f.remove_con_in(); }, EFI_UNSUPPORTED, 0, 0},
      {"CreateEvent fails", [](fakefw::FakeFirmware& f) { f.create_event_status = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, 0, 0},
      {"SetTimer fails", [](fakefw::FakeFirmware& f) { f.set_timer_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, 1, 0},
      {"WaitForEvent fails", [](fakefw::FakeFirmware& f) { f.wait_for_event_status = EFI_UNSUPPORTED; },
       EFI_UNSUPPORTED, 1, 1},
      {"ReadKeyStroke fails",
       [](fakefw::FakeFirmware& f) {
         // Without a queued key the wait would not end on the key event, and the failing read
         // would not be reached.
         f.queue_key(0, u'k');
         f.read_key_status = EFI_DEVICE_ERROR;
       },
       EFI_DEVICE_ERROR, 1, 1},
  };
  for (const Row& row : rows) {
    fakefw::FakeFirmware fw;  // each row on a firmware of its own
    row.script(fw);
    EFI_INPUT_KEY key = {1, 2};
    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), row.expected) << row.name;
    EXPECT_EQ(fw.created_events().size(), row.events_created) << row.name;
    EXPECT_EQ(fw.waits().size(), row.waits) << row.name;
    EXPECT_EQ(fw.open_events(), 0u) << row.name << ": the timer must be closed";
  }
}

}  // namespace
