/*
 * Builds event logs byte by byte and serves them through a fake TCG2 protocol. The append methods
 * grow bytes_ and note in entries_ where each record starts. place() then freezes the bytes into a
 * block of their own, and offer() hands the addresses of its first and last records to the
 * protocol. GetEventLog answers from what was offered, so a log has to be complete before it is
 * offered.
 */
#include "tests/fakefw/fake_tcg2.h"

#include <string.h>

namespace fakefw {

// --- the log builder --------------------------------------------------------

void TpmLog::u16(uint16_t v) {
  // Low byte first whatever the host's byte order: 0x000b becomes 0b 00.
  for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void TpmLog::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void TpmLog::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}

void TpmLog::fill(size_t n, uint8_t byte) { bytes_.insert(bytes_.end(), n, byte); }

void TpmLog::put32(size_t at, uint32_t value) {
  // at() throws when the offset lies outside the log. Only bytes_ changes, so a patch made after
  // place() does not reach the placed block.
  for (int i = 0; i < 4; ++i) bytes_.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

TpmLog& TpmLog::pcr_event(uint32_t pcr, uint32_t type, uint32_t event_size, uint8_t digest_fill) {
  entries_.push_back(bytes_.size());
  u32(pcr);
  u32(type);
  fill(20, digest_fill);
  u32(event_size);
  fill(event_size, 0x5a);
  return *this;
}

TpmLog& TpmLog::log_header_event(const std::vector<Digest>& algorithms, uint32_t extra_event_bytes) {
  entries_.push_back(bytes_.size());
  u32(0);
  u32(EV_NO_ACTION);
  fill(20, 0);
  // The fixed 28 bytes are the signature (16), platform class (4), four single bytes and the
  // algorithm count (4). The lone 1 is the vendor size byte. Two algorithms and no extra data give
  // 28 + 8 + 1 = 37.
  const uint32_t data_size = 28 + 4 * static_cast<uint32_t>(algorithms.size()) + 1 + extra_event_bytes;
  u32(data_size);
  // Fifteen characters and the terminator fill the 16 bytes exactly.
  static const char signature[16] = "Spec ID Event03";
  bytes_.insert(bytes_.end(), signature, signature + 16);
  u32(0);        // platform class
  bytes_.push_back(0);  // header version minor
  bytes_.push_back(2);  // header version major
  bytes_.push_back(0);  // errata
  bytes_.push_back(2);  // uintn size: 64-bit words
  u32(static_cast<uint32_t>(algorithms.size()));
  for (const Digest& d : algorithms) {
    u16(d.algorithm);
    u16(d.size);
  }
  bytes_.push_back(static_cast<uint8_t>(extra_event_bytes));  // vendor info size
  fill(extra_event_bytes, 0x76);
  return *this;
}

TpmLog& TpmLog::pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Digest>& digests,
                           uint32_t event_size) {
  entries_.push_back(bytes_.size());
  u32(pcr);
  u32(type);
  u32(static_cast<uint32_t>(digests.size()));
  for (const Digest& d : digests) {
    u16(d.algorithm);
    // The fill differs by algorithm, so a digest read at the wrong offset shows: SHA-256 gives
    // 0xd0 + 0x0b = 0xdb.
    fill(d.size, static_cast<uint8_t>(0xd0 + d.algorithm));
  }
  u32(event_size);
  fill(event_size, 0x3c);
  return *this;
}

TpmLog& TpmLog::final_events_header(uint64_t number_of_events) {
  // Not noted in entries_, so entry(0) after this header is the first event, at offset 16.
  u64(1);
  u64(number_of_events);
  return *this;
}

const uint8_t* TpmLog::place() {
  // Copied once only; records appended later are not in the block.
  if (!placed_) {
    placed_.reset(new uint8_t[bytes_.size()]);
    memcpy(placed_.get(), bytes_.data(), bytes_.size());
  }
  return placed_.get();
}

// --- the protocol -----------------------------------------------------------

FakeTcg2::FakeTcg2(FakeFirmware& fw) {
  interface_.protocol.GetEventLog = GetEventLog;
  interface_.owner = this;
  fw.install_protocol(&handle_tag_, EFI_TCG2_PROTOCOL_GUID, &interface_.protocol);
}

void FakeTcg2::offer(EFI_TCG2_EVENT_LOG_FORMAT format, TpmLog& log) {
  Answer& answer = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? crypto_agile : sha1;
  // The addresses point into memory the log owns, so the log must outlive their use. It needs at
  // least one record, or entry() throws.
  answer = {EFI_SUCCESS, log.location(), log.last_entry()};
}

EFI_STATUS FakeTcg2::GetEventLog(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                 EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                 BOOLEAN* truncated) {
  FakeTcg2& tcg2 = *reinterpret_cast<Interface*>(self)->owner;
  tcg2.calls_.push_back(format);
  const Answer* answer = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2   ? &tcg2.crypto_agile
                         : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &tcg2.sha1
                                                                       : nullptr;
  if (answer == nullptr) return EFI_INVALID_PARAMETER;
  // On any other status the caller's outputs stay untouched.
  if (answer->status == EFI_SUCCESS) {
    *location = answer->location;
    *last_entry = answer->last_entry;
    *truncated = 0;
  }
  return answer->status;
}

}  // namespace fakefw
