// The TPM event log table: the log's format and size, the final-events
// size, and logs whose records would send a walk or a copy past the
// firmware's log.
#include <string.h>

#include <vector>

#include "stub/services/tpm_event_log.h"
#include "stub/support/config_table.h"
#include "stub/support/kernel_guids.h"
#include "tests/fakefw/fake_pool_watch.h"
#include "tests/fakefw/fake_tcg2.h"
#include "tests/stub-support/stub_test.h"

namespace {

using fakefw::EV_NO_ACTION;
using fakefw::EV_SEPARATOR;
using fakefw::FakeFirmware;
using fakefw::FakeTcg2;
using fakefw::TpmLog;
using namespace stub;

// Each pair is an algorithm id and its digest size in bytes. The same pairs fill both the
// algorithm list of a log header and the digests of later events, so a test can make the two
// disagree.
const TpmLog::Digest SHA1 = {fakefw::TPM_ALG_SHA1, 20};
const TpmLog::Digest SHA256 = {fakefw::TPM_ALG_SHA256, 32};
// No header built here lists SHA-384, so an event carrying it has a digest whose size the log does
// not tell.
const TpmLog::Digest SHA384 = {fakefw::TPM_ALG_SHA384, 48};

// Offsets inside a first entry (a TCG_PCR_EVENT carrying the
// log-header event).
constexpr size_t FIRST_PCR_INDEX = 0;
constexpr size_t FIRST_TYPE = 4;
constexpr size_t FIRST_DIGEST = 8;
// EventSize follows the 20-byte digest at offset 8. The event data starts at 32, which is also
// where the signature lies.
constexpr size_t FIRST_EVENT_SIZE = 28;
constexpr size_t FIRST_SIGNATURE = 32;
// The count closes the 28 fixed bytes of header data: 32 + 28 = 60 is where the list of 4-byte
// algorithm entries begins.
constexpr size_t FIRST_ALGORITHM_COUNT = 56;

// Sizes of the records built below, from the record layouts.
constexpr uint32_t SHA1_ONE = 32 + 10;                      // one entry of EventSize 10
// 72 + 39 + 332 = 443 bytes; the last entry starts at 111.
constexpr uint32_t SHA1_THREE = (32 + 40) + (32 + 7) + (32 + 300);
// 69 bytes. The final 1 is the byte that follows the algorithm list.
constexpr uint32_t LOG_HEADER_TWO = 32 + 28 + 2 * 4 + 1;       // lists SHA-1 and SHA-256
constexpr uint32_t LOG_HEADER_ONE = 32 + 28 + 1 * 4 + 1;       // lists SHA-256
// 72 bytes: PCR index, type and digest count take 12, each digest has a 2-byte algorithm id before
// it, and the closing 4 are EventSize. EventSize therefore sits at EVENT2_BOTH - 4, which the
// tests below use to overwrite it.
constexpr uint32_t EVENT2_BOTH = 12 + (2 + 20) + (2 + 32) + 4;  // before the event data
// 69 + 76 + 82 = 227 bytes; the last entry starts at 145.
constexpr uint32_t AGILE_WHOLE = LOG_HEADER_TWO + (EVENT2_BOTH + 4) + (EVENT2_BOTH + 10);

// A SHA-1 log of n entries.
TpmLog sha1_log(int n) {
  TpmLog log;
  // Only 1 is told apart: any other n gives the three-entry log, and the callers pass 1 or 3.
  if (n == 1) {
    log.pcr_event(0, 8, 10);
    return log;
  }
  log.pcr_event(0, EV_NO_ACTION, 40).pcr_event(1, 2, 7).pcr_event(4, 5, 300);
  return log;
}

// A crypto-agile log listing SHA-1 and SHA-256, with two later events.
TpmLog agile_log() {
  TpmLog log;
  log.log_header_event({SHA1, SHA256})
      .pcr_event2(0, EV_SEPARATOR, {SHA1, SHA256}, 4)
      .pcr_event2(7, 0x80000001, {SHA256, SHA1}, 10);  // digests in the other order
  return log;
}

// A final-events table of three events sized for agile_log()'s list, with
// the given count.
TpmLog final_events(uint64_t count) {
  TpmLog table;
  // The count goes into the table as given, while three events always follow it. A test can thus
  // claim fewer events than there are, or far more.
  table.final_events_header(count)
      .pcr_event2(0, 5, {SHA1, SHA256}, 4)
      .pcr_event2(1, 6, {SHA1, SHA256}, 9)
      .pcr_event2(2, 7, {SHA1, SHA256}, 1);
  return table;
}
constexpr uint32_t FINAL_FIRST = EVENT2_BOTH + 4;
constexpr uint32_t FINAL_TWO = FINAL_FIRST + EVENT2_BOTH + 9;
// The running sizes are 76, 157 and 230 bytes, without the table's 16-byte header.
constexpr uint32_t FINAL_THREE = FINAL_TWO + EVENT2_BOTH + 1;

// What the firmware offers in one run.
struct Scenario {
  TpmLog log;    // the log handed out for its format
  TpmLog other;  // a second log, for the other format
  TpmLog final_table;
  bool with_final_table = false;
  FakeTcg2::Answer agile;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  FakeTcg2::Answer sha1;   // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
};

// The answer holds bare addresses, so the log must already be in its lasting place, a member of
// the scenario, and must live as long as the answer is used.
FakeTcg2::Answer answer_for(TpmLog& log) { return {EFI_SUCCESS, log.location(), log.last_entry()}; }

// The log is moved into the scenario before its addresses are taken. Rows that need a different
// answer or final-events table overwrite s.agile or s.final_table after this call.
void offer_agile(Scenario& s, TpmLog log, uint64_t final_count = 3) {
  s.log = std::move(log);
  s.agile = answer_for(s.log);
  s.final_table = final_events(final_count);
  s.with_final_table = true;
}

// The log copied: a size, or all of the log before its last entry.
constexpr uint32_t UP_TO_LAST_ENTRY = 0xFFFFFFFF;

// The format is 2 for the crypto-agile log, 1 for the SHA-1 log and 0 for none. It matters even
// when nothing is installed, because check() derives the expected firmware calls from it.
struct Expected {
  bool installed;
  uint8_t format;
  uint32_t log_size;
  uint32_t final_events_size;
};

struct Row {
  const char* name;
  // A plain function pointer, so the lambdas in the rows capture nothing and leave whatever must
  // outlive them in the Scenario.
  void (*build)(Scenario&);
  Expected expected;
};

// Runs one row against a fresh firmware: builds the scenario, installs the table once, then
// compares the calls made, the pool block and each part of the table's layout. A failed ASSERT
// leaves only this function, so the rows after it still run.
void check(const Row& row) {
  stub_test::reset_stub_flags();
  FakeFirmware fw;
  FakeTcg2 tcg2(fw);
  Scenario s;
  // The scenario is filled before its answers are copied to the fake protocol, and it stays alive
  // to the end, since the log is compared with its original below.
  row.build(s);
  tcg2.crypto_agile = s.agile;
  tcg2.sha1 = s.sha1;
  if (s.with_final_table) {
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t*>(s.final_table.place()));
  }
  // Counted after the setup, so that a difference later comes from the call under test.
  const size_t blocks_before = fw.live_pool_blocks();

  install_tpm_event_log_table();

  EXPECT_TRUE(fw.console_output().empty()) << row.name;
  // The crypto-agile log is asked for first; the SHA-1 log only without it.
  const std::vector<EFI_TCG2_EVENT_LOG_FORMAT> calls =
      row.expected.format == 2 ? std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2}
                               : std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2, 1};
  // A row that expects no log also expects both formats to have been asked for, in this order.
  EXPECT_EQ(tcg2.calls(), calls) << row.name;
  auto* table = static_cast<const uint8_t*>(get_configuration_table(TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID));
  if (!row.expected.installed) {
    EXPECT_EQ(table, nullptr) << row.name;
    EXPECT_EQ(fw.live_pool_blocks(), blocks_before) << row.name;
    return;
  }
  ASSERT_NE(table, nullptr) << row.name;
  const FakeTcg2::Answer& used = row.expected.format == 2 ? s.agile : s.sha1;
  // With agile_log() this is 145: the header and the first event are copied, and the last entry,
  // whose size is unknown, is left out.
  const uint32_t log_size = row.expected.log_size == UP_TO_LAST_ENTRY
                                ? static_cast<uint32_t>(used.last_entry - used.location)
                                : row.expected.log_size;
  EFI_MEMORY_TYPE type;
  size_t size;
  ASSERT_TRUE(fw.pool_block(table, &type, &size)) << row.name;
  EXPECT_EQ(type, EfiLoaderData) << row.name;
  // Two 32-bit sizes and the format byte make 9 bytes before the log, and three more follow it: 12
  // in total.
  EXPECT_EQ(size, 12u + log_size) << row.name;
  uint32_t header[2];
  memcpy(header, table, 8);
  EXPECT_EQ(header[0], log_size) << row.name;
  EXPECT_EQ(header[1], row.expected.final_events_size) << row.name;
  EXPECT_EQ(table[8], row.expected.format) << row.name;
  const void* location = reinterpret_cast<const void*>(static_cast<uintptr_t>(used.location));
  // The log starts at offset 9, directly after the format byte. A log size of 0 compares nothing
  // here.
  EXPECT_EQ(memcmp(table + 9, location, log_size), 0) << row.name << ": the log copied";
  EXPECT_EQ(table[9 + log_size] | table[10 + log_size] | table[11 + log_size], 0)
      << row.name << ": three zero bytes close the table";
}

// Ties the hand-computed constants to what the builder writes, since the other tests take their
// expected sizes from those constants.
TEST(StubTpmEventLog, BuilderLaysRecordsOutAsTheFirmwareDoes) {
  EXPECT_EQ(sha1_log(1).size(), SHA1_ONE);
  EXPECT_EQ(sha1_log(3).size(), SHA1_THREE);
  TpmLog agile = agile_log();
  EXPECT_EQ(agile.size(), AGILE_WHOLE);
  EXPECT_EQ(agile.entry(1), LOG_HEADER_TWO);
  const uint8_t* bytes = agile.place();
  // 16 bytes take in the signature's terminating NUL.
  EXPECT_EQ(memcmp(bytes + FIRST_SIGNATURE, "Spec ID Event03", 16), 0);
  EXPECT_EQ(bytes[FIRST_ALGORITHM_COUNT], 2);
  // One byte is enough to compare: the size is 69 - 32 = 37, and the field is little-endian.
  EXPECT_EQ(bytes[FIRST_EVENT_SIZE], LOG_HEADER_TWO - 32);
  EXPECT_EQ(final_events(3).size(), 16 + FINAL_THREE);
}

TEST(StubTpmEventLog, FormatsAndSizes) {
  const Row rows[] = {
      {"no log in either format", [](Scenario&) {}, {false, 0, 0, 0}},
      {"only a SHA-1 log of one entry of EventSize 10",
       [](Scenario& s) {
         s.log = sha1_log(1);
         s.sha1 = answer_for(s.log);
         s.final_table = final_events(3);
         s.with_final_table = true;  // not read for a SHA-1 log
       },
       {true, 1, SHA1_ONE, 0}},
      {"a crypto-agile log at location 0 falls back to SHA-1",
       [](Scenario& s) {
         // A success status with a null location still means there is no log.
         s.agile = {EFI_SUCCESS, 0, 0};
         s.log = sha1_log(3);
         s.sha1 = answer_for(s.log);
       },
       {true, 1, SHA1_THREE, 0}},
      {"a SHA-1 log at location 0 is none", [](Scenario& s) { s.sha1 = {EFI_SUCCESS, 0, 0}; },
       {false, 0, 0, 0}},
      {"one digest listed as 32 bytes and EventSize 10 add 60",
       [](Scenario& s) {
         TpmLog log;
         // The event takes 12 + (2 + 32) + 4 + 10 = 60 bytes after a 65-byte header. No
         // final-events table is offered, hence its size of 0.
         log.log_header_event({SHA256}).pcr_event2(0, EV_SEPARATOR, {SHA256}, 10);
         s.log = std::move(log);
         s.agile = answer_for(s.log);
         s.other = sha1_log(1);
         s.sha1 = answer_for(s.other);  // not asked for
       },
       {true, 2, LOG_HEADER_ONE + 60, 0}},
      {"crypto-agile, digests found by their algorithm", [](Scenario& s) { offer_agile(s, agile_log()); },
       {true, 2, AGILE_WHOLE, FINAL_THREE}},
      // The last entry is the first: measured as the TCG_PCR_EVENT it
      // is, so that the final events come with the header that reads them.
      {"crypto-agile log of its log-header event alone",
       [](Scenario& s) {
         TpmLog log;
         log.log_header_event({SHA1, SHA256});
         offer_agile(s, std::move(log));
       },
       {true, 2, LOG_HEADER_TWO, FINAL_THREE}},
      {"crypto-agile with a last entry of 0",
       [](Scenario& s) {
         // Without a last entry the log counts as empty, yet the header at its location still
         // gives the digest sizes, so two final events are measured: 157 bytes.
         offer_agile(s, agile_log(), 2);
         s.agile.last_entry = 0;
       },
       {true, 2, 0, FINAL_TWO}},
      {"a last entry of type 0 with event data counts whole",
       [](Scenario& s) {
         TpmLog log;
         // Type 0 alone does not make an event empty; it does so only together with an EventSize
         // of 0, as the rows with an empty event show.
         log.log_header_event({SHA1, SHA256}).pcr_event2(0, 0, {SHA1, SHA256}, 4);
         offer_agile(s, std::move(log));
       },
       {true, 2, LOG_HEADER_TWO + EVENT2_BOTH + 4, FINAL_THREE}},
      {"a last entry without event data counts whole",
       [](Scenario& s) {
         TpmLog log;
         log.log_header_event({SHA1, SHA256}).pcr_event2(0, EV_SEPARATOR, {SHA1, SHA256}, 0);
         offer_agile(s, std::move(log));
       },
       {true, 2, LOG_HEADER_TWO + EVENT2_BOTH, FINAL_THREE}},
      {"an algorithm listed twice takes its first digest size",
       [](Scenario& s) {
         TpmLog log;
         // The two digests are measured at 32 bytes each, so the event takes 12 + 68 + 4 + 3 = 87.
         // The final events carry SHA-1, which this header does not list, so they count as 0.
         log.log_header_event({SHA256, {fakefw::TPM_ALG_SHA256, 48}})
             .pcr_event2(0, EV_SEPARATOR, {SHA256, SHA256}, 3);
         offer_agile(s, std::move(log));
       },
       {true, 2, LOG_HEADER_TWO + 12 + 2 * (2 + 32) + 4 + 3, 0}},
      {"final events: a count of 3", [](Scenario& s) { offer_agile(s, agile_log(), 3); },
       {true, 2, AGILE_WHOLE, FINAL_THREE}},
      {"final events: a count of 0", [](Scenario& s) { offer_agile(s, agile_log(), 0); },
       {true, 2, AGILE_WHOLE, 0}},
      {"final events: a low half of 0xffffffff", [](Scenario& s) { offer_agile(s, agile_log(), 0xFFFFFFFF); },
       {true, 2, AGILE_WHOLE, 0}},
      {"final events: a low half of 0x80000000", [](Scenario& s) { offer_agile(s, agile_log(), 0x80000000); },
       {true, 2, AGILE_WHOLE, 0}},
      {"final events: only the low half counts",
       [](Scenario& s) { offer_agile(s, agile_log(), 0x100000002ull); }, {true, 2, AGILE_WHOLE, FINAL_TWO}},
      {"final events: the second's algorithm is not listed",
       [](Scenario& s) {
         offer_agile(s, agile_log(), 3);
         TpmLog table;
         // The walk keeps what it measured before the event it cannot size: 76 bytes, with the
         // sound third event not reached.
         table.final_events_header(3)
             .pcr_event2(0, 5, {SHA1, SHA256}, 4)
             .pcr_event2(1, 6, {SHA1, SHA384}, 4)
             .pcr_event2(2, 7, {SHA1, SHA256}, 4);
         s.final_table = std::move(table);
       },
       {true, 2, AGILE_WHOLE, FINAL_FIRST}},
      {"final events: an empty first event",
       [](Scenario& s) {
         offer_agile(s, agile_log(), 3);
         TpmLog table;
         // The empty event ends the walk at once, so the sound event behind it adds nothing.
         table.final_events_header(3).pcr_event2(0, 0, {SHA1, SHA256}, 0).pcr_event2(1, 6, {SHA1, SHA256}, 4);
         s.final_table = std::move(table);
       },
       {true, 2, AGILE_WHOLE, 0}},
  };
  for (const Row& row : rows) check(row);
}

// The first entry spoilt at one field: no record of the log has a size.
template <size_t AT, uint32_t VALUE>
void first_entry_with(Scenario& s) {
  TpmLog log = agile_log();
  // Four bytes are overwritten in little-endian order: 0x01000000 at digest offset 16 sets only
  // digest byte 19, and 0x00323074 spells "t02" and a NUL.
  log.put32(AT, VALUE);
  offer_agile(s, std::move(log));
}

TEST(StubTpmEventLog, RecordsOfUnknownSize) {
  // A spoilt first entry costs both sizes, because later events and final events alike need its
  // algorithm list. Where only the last entry is bad, the list still holds and the final events
  // keep their full 230 bytes.
  const Row rows[] = {
      {"first entry in PCR 1", first_entry_with<FIRST_PCR_INDEX, 1>, {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"first entry of type 4", first_entry_with<FIRST_TYPE, 4>, {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"first entry with a digest (its last byte set)", first_entry_with<FIRST_DIGEST + 16, 0x01000000>, {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"first entry with the version-02 signature", first_entry_with<FIRST_SIGNATURE + 12, 0x00323074>,
       {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"first entry listing no algorithm", first_entry_with<FIRST_ALGORITHM_COUNT, 0>,
       {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"last entry with one digest of two",
       [](Scenario& s) {
         TpmLog log;
         // The event must carry as many digests as the header lists, even though its one digest is
         // of a listed algorithm.
         log.log_header_event({SHA1, SHA256}).pcr_event2(0, EV_SEPARATOR, {SHA256}, 4);
         offer_agile(s, std::move(log));
       },
       {true, 2, UP_TO_LAST_ENTRY, FINAL_THREE}},
      {"last entry of an unlisted algorithm",
       [](Scenario& s) {
         TpmLog log;
         log.log_header_event({SHA1, SHA256}).pcr_event2(0, EV_SEPARATOR, {SHA1, SHA384}, 4);
         offer_agile(s, std::move(log));
       },
       {true, 2, UP_TO_LAST_ENTRY, FINAL_THREE}},
      {"empty last entry",
       [](Scenario& s) {
         TpmLog log;
         log.log_header_event({SHA1, SHA256}).pcr_event2(0, 0, {SHA1, SHA256}, 0);
         offer_agile(s, std::move(log));
       },
       {true, 2, UP_TO_LAST_ENTRY, FINAL_THREE}},
  };
  for (const Row& row : rows) check(row);
}

// Both logs offered, the crypto-agile one with one address at or above
// 4 GiB whose low half is where the log lies.
template <uint64_t FakeTcg2::Answer::*ADDRESS>
void agile_above_4_gib(Scenario& s) {
  offer_agile(s, agile_log());
  // The low half still names a sound log, so cutting the address to 32 bits would appear to work.
  // Expecting the 42-byte SHA-1 log instead exposes that.
  s.agile.*ADDRESS |= 1ull << 32;
  s.other = sha1_log(1);
  s.sha1 = answer_for(s.other);
}

// Logs whose records, taken at their word, reach past the firmware's log
// or past the 32-bit address space: what is sound is copied and the rest
// counts as size 0.
TEST(StubTpmEventLog, RecordsThatWouldLeaveTheLog) {
  const Row rows[] = {
      {"crypto-agile last entry below the first",
       [](Scenario& s) {
         offer_agile(s, agile_log());
         // The location now names an event that is no log header, so the final events cannot be
         // measured either.
         std::swap(s.agile.location, s.agile.last_entry);
       },
       {true, 2, 0, 0}},
      {"SHA-1 last entry below the first",
       [](Scenario& s) {
         s.log = sha1_log(3);
         s.sha1 = {EFI_SUCCESS, s.log.last_entry(), s.log.location()};
       },
       {true, 1, 0, 0}},
      {"SHA-1 log whose size plus the header wraps",
       [](Scenario& s) {
         s.log = sha1_log(1);
         // 32 + 0xFFFFFFD8 alone still fits in 32 bits, as 0xFFFFFFF8; only adding the 12 table
         // bytes wraps, which would ask for a block of 4 bytes.
         s.log.put32(28, 0xFFFFFFD8);  // 32 + this + 12 is 2^32 + 4
         s.sha1 = answer_for(s.log);
       },
       {true, 1, 0, 0}},
      {"SHA-1 last entry reaching past 4 GiB",
       [](Scenario& s) {
         s.log = sha1_log(3);
         // 32 + 0xFFFFFFF0 wraps to 16, a size that looks plausible. The entry counts as 0
         // instead, leaving the 111 bytes before it.
         s.log.put32(s.log.entry(2) + 28, 0xFFFFFFF0);
         s.sha1 = answer_for(s.log);
       },
       {true, 1, UP_TO_LAST_ENTRY, 0}},
      {"crypto-agile last entry whose size wraps",
       [](Scenario& s) {
         TpmLog log = agile_log();
         // This is the last entry's EventSize: 72 + 0xFFFFFFF0 would wrap to 56.
         log.put32(log.entry(2) + EVENT2_BOTH - 4, 0xFFFFFFF0);
         offer_agile(s, std::move(log));
       },
       {true, 2, UP_TO_LAST_ENTRY, FINAL_THREE}},
      {"more algorithms than the first entry's event data holds",
       [](Scenario& s) {
         TpmLog log;
         log.log_header_event({SHA256}).pcr_event2(0, EV_SEPARATOR, {SHA256, SHA256}, 4);
         // EventSize stays at 33, room for one algorithm, while two would need 28 + 8 + 1 = 37.
         // The header is therefore not used, and its 65 bytes are what gets copied.
         log.put32(FIRST_ALGORITHM_COUNT, 2);
         offer_agile(s, std::move(log));
       },
       {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"digest count running the walk past the log's end",
       [](Scenario& s) {
         TpmLog log;
         log.log_header_event({SHA256}).pcr_event2(0, EV_SEPARATOR, {SHA256}, 4);
         const uint32_t count = 0x100000;  // as many digests: megabytes past the log
         log.put32(FIRST_ALGORITHM_COUNT, count);
         // The header's EventSize is raised to match the false count, and the event's own digest
         // count is set equal to it below. The counts then agree with each other, which leaves the
         // end of the log as the limit that has to stop the walk.
         log.put32(FIRST_EVENT_SIZE, 28 + 4 * count + 1);
         log.put32(log.entry(1) + 8, count);
         offer_agile(s, std::move(log));
       },
       {true, 2, UP_TO_LAST_ENTRY, 0}},
      {"crypto-agile log above 4 GiB: the SHA-1 log is taken",
       agile_above_4_gib<&FakeTcg2::Answer::location>, {true, 1, SHA1_ONE, 0}},
      {"crypto-agile last entry above 4 GiB: the SHA-1 log is taken",
       agile_above_4_gib<&FakeTcg2::Answer::last_entry>, {true, 1, SHA1_ONE, 0}},
      {"SHA-1 log above 4 GiB is none",
       [](Scenario& s) {
         s.log = sha1_log(1);
         s.sha1 = answer_for(s.log);
         s.sha1.location += 1ull << 32;
       },
       {false, 0, 0, 0}},
  };
  for (const Row& row : rows) check(row);
}

// A final event whose data runs exactly to the top of the 32-bit address
// space: the next event would start at 2^32, which a 32-bit address cannot
// name (it wraps to 0), so the walk ends there with the first event
// counted.  The event data is never read, only stepped over.
TEST(StubTpmEventLogFinalEvents, WalkStopsAtTheTopOfTheAddressSpace) {
  // Written out instead of using check(), because the value to plant depends on where the table
  // ends up in memory.
  stub_test::reset_stub_flags();
  FakeFirmware fw;
  FakeTcg2 tcg2(fw);
  TpmLog log = agile_log();
  tcg2.offer(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  TpmLog table;
  table.final_events_header(2).pcr_event2(0, 5, {SHA1, SHA256}, 0).pcr_event2(1, 6, {SHA1, SHA256}, 4);
  auto* placed = const_cast<uint8_t*>(table.place());
  // Held in 64 bits so that the distance to 2^32 can be computed without wrapping; 16 skips the
  // table's header.
  const uint64_t first_event = reinterpret_cast<uintptr_t>(placed) + 16;
  // For a table at 0x10000000 the first event is at 0x10000010 and its data at 0x10000058, so
  // EventSize becomes 0xEFFFFFA8 and the whole event measures 0xEFFFFFF0.
  const uint32_t to_the_top = static_cast<uint32_t>((1ull << 32) - (first_event + EVENT2_BOTH));
  // Patched into the placed bytes, since the address is known only after place().
  memcpy(placed + 16 + EVENT2_BOTH - 4, &to_the_top, 4);
  fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, placed);

  install_tpm_event_log_table();

  auto* installed = static_cast<const uint8_t*>(get_configuration_table(TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID));
  ASSERT_NE(installed, nullptr);
  uint32_t header[2];
  memcpy(header, installed, 8);
  EXPECT_EQ(header[0], AGILE_WHOLE);
  EXPECT_EQ(header[1], static_cast<uint32_t>((1ull << 32) - first_event)) << "the first event alone";
}

// Holds one sound crypto-agile log, so that the firmware service made to fail is the sole cause of
// the outcome. The log is a member because the fake protocol is given its addresses and uses them
// after offer() has returned.
class StubTpmEventLogFailure : public stub_test::FirmwareTest {
 protected:
  // Offers the crypto-agile log.
  void offer() {
    log_ = agile_log();
    tcg2_.offer(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log_);
  }
  TpmLog log_;
  FakeTcg2 tcg2_{fw};
};

// No FakeTcg2 is created here, so the protocol is absent; that is an ordinary case which ends
// before any pool request.
TEST(StubTpmEventLogNoProtocol, NothingAndNoMessage) {
  FakeFirmware fw;
  install_tpm_event_log_table();
  EXPECT_EQ(get_configuration_table(TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw.console_output().empty());
  EXPECT_TRUE(fw.pool_requests().empty());
}

TEST_F(StubTpmEventLogFailure, PoolAllocation) {
  offer();
  fw.fail_pool_allocation(0);
  install_tpm_event_log_table();
  EXPECT_EQ(get_configuration_table(TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID), nullptr);
  // The message ends in a carriage return and a line feed, which printable() shows as escapes.
  EXPECT_EQ(stub_test::printable(fw.console_output()),
            "EFI stub: ERROR: Unable to allocate memory for event log\\u000d\\u000a");
  ASSERT_EQ(fw.pool_requests().size(), 1u);
  // The refused request is recorded too: 12 + 227 = 239 bytes, a single allocation for header and
  // log together.
  EXPECT_EQ(fw.pool_requests()[0], 12 + AGILE_WHOLE);
}

// Has the signature of the boot service it replaces, and fails without recording a table.
EFI_STATUS EFIAPI refuse_install(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

TEST_F(StubTpmEventLogFailure, InstallFreesTheBlock) {
  offer();
  // Set up before the call so that it sees the block being released; its contents could not be
  // read from the pool afterwards.
  fakefw::FreedPoolWatch watch(fw);
  fw.boot_services().InstallConfigurationTable = refuse_install;
  install_tpm_event_log_table();
  ASSERT_EQ(watch.freed().size(), 1u);
  EXPECT_EQ(watch.freed()[0].contents.size(), 12 + AGILE_WHOLE);
  // Together with the single free above, this shows that the 239-byte block is released exactly
  // once when the firmware refuses the table.
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
  EXPECT_TRUE(fw.configuration_tables().empty());
  // Unlike a failed allocation, a refused installation prints nothing.
  EXPECT_TRUE(fw.console_output().empty());
  // The refusal does not lead to a second try with the SHA-1 log.
  EXPECT_EQ(tcg2_.calls(), (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2}));
}

}  // namespace
