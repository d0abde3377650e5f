// TCG2 for host tests: a protocol that offers a crypto-agile log, a SHA-1
// log, both or neither, and a builder of event logs and final-events
// tables laid out as the firmware lays them out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "stub/support/uefi/tcg2.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

// Algorithm identifiers of the digests a log may carry.
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint16_t TPM_ALG_SHA384 = 0x000c;

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_SEPARATOR = 4;

// An event log (or a final-events table) built record by record.  Every
// record is appended unaligned, as the firmware packs them; place() copies
// the bytes into a block of exactly their size, so that a read past the
// end is a sanitizer error.
class TpmLog {
 public:
  struct Digest {
    uint16_t algorithm;
    uint16_t size;  // bytes written for it
  };

  // TCG_PCR_EVENT with a 20-byte digest of `digest_fill` bytes and
  // event_size bytes of event data.
  TpmLog& pcr_event(uint32_t pcr, uint32_t type, uint32_t event_size, uint8_t digest_fill = 0x11);
  // The crypto-agile log's first entry: a TCG_PCR_EVENT in PCR 0 of type
  // EV_NO_ACTION whose event data is the log-header
  // structure listing the algorithms (extra_event_bytes more event data
  // follow the list).
  TpmLog& log_header_event(const std::vector<Digest>& algorithms, uint32_t extra_event_bytes = 0);
  // TCG_PCR_EVENT2 with the given digests and event_size bytes of data.
  TpmLog& pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Digest>& digests,
                     uint32_t event_size);
  // EFI_TCG2_FINAL_EVENTS_TABLE's header: version 1 and the event count.
  TpmLog& final_events_header(uint64_t number_of_events);

  // Overwrites 32 bits at byte offset `at` (for damaging a record).
  void put32(size_t at, uint32_t value);

  size_t size() const { return bytes_.size(); }
  // Byte offset of record n, in the order appended.
  size_t entry(size_t n) const { return entries_.at(n); }
  size_t entries() const { return entries_.size(); }

  // The bytes in a block of their own size; later calls return the same
  // block (build the whole log first).
  const uint8_t* place();
  uint64_t address_of_entry(size_t n) { return reinterpret_cast<uintptr_t>(place()) + entry(n); }
  uint64_t location() { return address_of_entry(0); }
  uint64_t last_entry() { return address_of_entry(entries() - 1); }

 private:
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void fill(size_t n, uint8_t byte);

  std::vector<uint8_t> bytes_;
  std::vector<size_t> entries_;
  std::unique_ptr<uint8_t[]> placed_;
};

class FakeTcg2 {
 public:
  // Installs the protocol on a handle of its own; it offers no log until
  // told to.
  explicit FakeTcg2(FakeFirmware& fw);
  FakeTcg2(const FakeTcg2&) = delete;
  FakeTcg2& operator=(const FakeTcg2&) = delete;

  // What GetEventLog answers for one format.
  struct Answer {
    EFI_STATUS status = EFI_INVALID_PARAMETER;  // the format is not kept
    uint64_t location = 0;
    uint64_t last_entry = 0;
  };
  Answer crypto_agile;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  Answer sha1;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2

  // Answers for format with log's first and last records.
  void offer(EFI_TCG2_EVENT_LOG_FORMAT format, TpmLog& log);

  // The formats asked for, in order.
  const std::vector<EFI_TCG2_EVENT_LOG_FORMAT>& calls() const { return calls_; }

 private:
  struct Interface {
    EFI_TCG2_PROTOCOL protocol;  // first: the firmware hands out its address
    FakeTcg2* owner;
  };
  static EFI_STATUS GetEventLog(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                BOOLEAN* truncated);

  Interface interface_{};
  char handle_tag_ = 0;
  std::vector<EFI_TCG2_EVENT_LOG_FORMAT> calls_;
};

}  // namespace fakefw
