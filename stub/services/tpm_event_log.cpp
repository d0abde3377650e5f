#include "stub/services/tpm_event_log.h"

#include "lib/lib.h"
#include "stub/support/config_table.h"
#include "stub/support/console.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi/tcg2.h"

namespace stub {
namespace {

// Every record is read at whatever alignment it lies.
uint16_t read16(uint32_t address) {
  uint16_t value;
  memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

uint32_t read32(uint32_t address) {
  uint32_t value;
  memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

// The stub addresses 32 bits: a record, or a walk over one, that would
// reach past the top of that space wraps around to memory that is not the
// firmware's log.
constexpr uint64_t ADDRESS_SPACE_END = 1ull << 32;

// TCG_PCR_EVENT: every entry of a SHA-1 log, and the first entry of a
// crypto-agile log.
constexpr uint32_t PCR_EVENT_PCR_INDEX = 0;
constexpr uint32_t PCR_EVENT_TYPE = 4;
constexpr uint32_t PCR_EVENT_DIGEST = 8;
constexpr uint32_t PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint32_t PCR_EVENT_EVENT_SIZE = 28;
constexpr uint32_t PCR_EVENT_HEADER_SIZE = 32;

// The log-header event data of a crypto-agile log's first entry:
// signature, then (from its offset 24) the algorithm count and the
// count's pairs of 16-bit algorithm and 16-bit digest size.
constexpr char LOG_HEADER_SIGNATURE[16] = "Spec ID Event03";
constexpr uint32_t LOG_HEADER_ALGORITHM_COUNT = 24;
constexpr uint32_t LOG_HEADER_DIGEST_SIZES = 28;
constexpr uint32_t EV_NO_ACTION = 3;

// TCG_PCR_EVENT2: PCR index, event type, digest count, then the digests.
constexpr uint32_t PCR_EVENT2_TYPE = 4;
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t PCR_EVENT2_DIGESTS = 12;

// EFI_TCG2_FINAL_EVENTS_TABLE: version, event count, then the events.
constexpr uint32_t FINAL_EVENTS_COUNT = 8;
constexpr uint32_t FINAL_EVENTS_FIRST = 16;

// The log's first entry as the measure of its crypto-agile records: where
// it lies and how many digest algorithms it lists (0 when it is not a
// valid log-header event, and then no record has a size).
struct log_header_event {
  uint32_t address;
  uint32_t algorithm_count;
};

// Reads the first entry at first.  Its digest-size pairs must lie inside
// its event data, and when the log has later entries (last above first)
// that event data must end before the last entry begins: a count beyond
// what the log can hold would send every walk past the log's end.
log_header_event read_log_header_event(uint32_t first, uint32_t last) {
  const log_header_event invalid = {first, 0};
  if (first + uint64_t{PCR_EVENT_HEADER_SIZE} > ADDRESS_SPACE_END) return invalid;
  if (read32(first + PCR_EVENT_PCR_INDEX) != 0) return invalid;
  if (read32(first + PCR_EVENT_TYPE) != EV_NO_ACTION) return invalid;
  for (uint32_t i = 0; i < PCR_EVENT_DIGEST_SIZE; ++i) {
    if (*reinterpret_cast<const uint8_t*>(first + PCR_EVENT_DIGEST + i) != 0) return invalid;
  }
  const uint64_t event_size = read32(first + PCR_EVENT_EVENT_SIZE);
  const uint32_t data = first + PCR_EVENT_HEADER_SIZE;
  const uint64_t data_end = data + event_size;
  if (data_end > ADDRESS_SPACE_END || (last > first && data_end > last)) return invalid;
  if (event_size < sizeof(LOG_HEADER_SIGNATURE) ||
      memcmp(reinterpret_cast<const void*>(data), LOG_HEADER_SIGNATURE, sizeof(LOG_HEADER_SIGNATURE)) != 0) {
    return invalid;
  }
  if (event_size < LOG_HEADER_DIGEST_SIZES) return invalid;
  const uint32_t count = read32(data + LOG_HEADER_ALGORITHM_COUNT);
  if (LOG_HEADER_DIGEST_SIZES + uint64_t{count} * 4 > event_size) return invalid;
  return {first, count};
}

// The digest size that the first entry lists for algorithm (its first
// pair with that algorithm), or -1.
int32_t listed_digest_size(const log_header_event& header_event, uint16_t algorithm) {
  const uint32_t pairs = header_event.address + PCR_EVENT_HEADER_SIZE + LOG_HEADER_DIGEST_SIZES;
  for (uint32_t j = 0; j < header_event.algorithm_count; ++j) {
    if (read16(pairs + 4 * j) == algorithm) return read16(pairs + 4 * j + 2);
  }
  return -1;
}

// The size of the TCG_PCR_EVENT2 record at event; 0 when the first entry
// is not a valid log-header event, the digest count is not
// its algorithm count, a digest's algorithm is not listed there, the
// record is empty (type and event size 0), or the record would reach past
// the address space.  The address is taken 64 bits wide so that a walk
// that has reached the top of the address space ends there instead of
// wrapping to 0.
uint32_t crypto_agile_event_size(uint64_t event, const log_header_event& header_event) {
  if (header_event.algorithm_count == 0) return 0;
  if (event + PCR_EVENT2_DIGESTS > ADDRESS_SPACE_END) return 0;
  if (read32(static_cast<uint32_t>(event + PCR_EVENT2_DIGEST_COUNT)) != header_event.algorithm_count) return 0;

  uint64_t offset = PCR_EVENT2_DIGESTS;
  for (uint32_t i = 0; i < header_event.algorithm_count; ++i) {
    if (event + offset + 2 > ADDRESS_SPACE_END) return 0;
    const int32_t digest_size = listed_digest_size(header_event, read16(static_cast<uint32_t>(event + offset)));
    if (digest_size < 0) return 0;
    offset += 2 + static_cast<uint32_t>(digest_size);
  }
  if (event + offset + 4 > ADDRESS_SPACE_END) return 0;
  const uint32_t event_size = read32(static_cast<uint32_t>(event + offset));
  offset += 4 + uint64_t{event_size};
  if (event + offset > ADDRESS_SPACE_END) return 0;
  if (read32(static_cast<uint32_t>(event + PCR_EVENT2_TYPE)) == 0 && event_size == 0) return 0;
  return static_cast<uint32_t>(offset);
}

// The size of the TCG_PCR_EVENT record at event: its header and its event
// data; 0 when it would reach past the address space.
uint64_t pcr_event_size(uint32_t event) {
  if (event + uint64_t{PCR_EVENT_HEADER_SIZE} > ADDRESS_SPACE_END) return 0;
  const uint64_t size = PCR_EVENT_HEADER_SIZE + uint64_t{read32(event + PCR_EVENT_EVENT_SIZE)};
  return event + size > ADDRESS_SPACE_END ? 0 : size;
}

// Bytes from location to the end of the last entry; 0 when there is no
// last entry, it lies below the first, or the table could not count the
// log.  A last entry of unknown size, or one that would reach past the
// address space, is left out: the log is copied up to its start.
uint32_t event_log_size(EFI_TCG2_EVENT_LOG_FORMAT format, uint32_t location, uint32_t last,
                        const log_header_event& header_event) {
  if (last == 0 || last < location) return 0;
  // A crypto-agile log whose last entry is its first holds its log-header
  // event alone, a TCG_PCR_EVENT like every entry of a SHA-1 log.
  const uint64_t last_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || last == location
                                 ? pcr_event_size(last)
                                 : crypto_agile_event_size(last, header_event);
  const uint64_t size = (last - location) + last_size;
  if (size + TPM_EVENT_LOG_HEADER_SIZE > 0xFFFFFFFFull) return 0;
  return static_cast<uint32_t>(size);
}

// Bytes of the events in the firmware's final-events table, walked until
// the first event whose size cannot be found.
uint32_t final_events_size(const log_header_event& header_event) {
  const auto table = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(get_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID)));
  if (table == 0) return 0;
  // The low half of the 64-bit count, signed: nothing is counted when it
  // is not positive.
  const auto count = static_cast<int32_t>(read32(table + FINAL_EVENTS_COUNT));
  uint32_t size = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t event_size = crypto_agile_event_size(uint64_t{table} + FINAL_EVENTS_FIRST + size, header_event);
    if (event_size == 0) break;
    size += event_size;
  }
  return size;
}

}  // namespace

void install_tpm_event_log_table() {
  EFI_BOOT_SERVICES* bs = boot_services();
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  if (efi_error(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2)))) {
    return;
  }

  // The crypto-agile log if the firmware keeps one, else the SHA-1 log.  A
  // log at or above 4 GiB cannot be reached through 32-bit addresses and
  // counts as none.
  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  for (;;) {
    BOOLEAN truncated = 0;
    location = 0;
    last = 0;
    const EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last, &truncated);
    if (!efi_error(status) && location != 0 && location < ADDRESS_SPACE_END &&
        last < ADDRESS_SPACE_END) {
      break;
    }
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) return;
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  }
  const auto log = static_cast<uint32_t>(location);
  const log_header_event header_event = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
                                 ? read_log_header_event(log, static_cast<uint32_t>(last))
                                 : log_header_event{log, 0};
  const uint32_t log_size = event_log_size(format, log, static_cast<uint32_t>(last), header_event);

  tpm_event_log_table* table = nullptr;
  if (efi_error(bs->AllocatePool(EfiLoaderData, TPM_EVENT_LOG_HEADER_SIZE + log_size,
                                 reinterpret_cast<void**>(&table)))) {
    console_print(MSG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const uint32_t final_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(header_event) : 0;

  memset(table, 0, TPM_EVENT_LOG_HEADER_SIZE + log_size);
  table->size = log_size;
  table->final_events_size = final_size;
  table->format = static_cast<uint8_t>(format);
  memcpy(reinterpret_cast<uint8_t*>(table) + sizeof(tpm_event_log_table),
         reinterpret_cast<const void*>(log), log_size);

  if (efi_error(bs->InstallConfigurationTable(&TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID, table))) {
    bs->FreePool(table);
  }
}

}  // namespace stub
