// The TPM's measured-boot event log, copied from the firmware's TCG2
// protocol into a configuration table for the kernel.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// The table as installed under TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID, in an
// EfiLoaderData pool block of TPM_EVENT_LOG_HEADER_SIZE + size bytes,
// zeroed before it is filled: the header, the firmware's log (size bytes
// from offset 9), then three zero bytes.
struct __attribute__((packed)) tpm_event_log_table {
  uint32_t size;              // bytes of log copied
  uint32_t final_events_size;  // bytes of the final-events table's events (0 for a SHA-1 log)
  uint8_t format;             // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  // size bytes of log follow
};
constexpr uint32_t TPM_EVENT_LOG_HEADER_SIZE = 12;
static_assert(sizeof(tpm_event_log_table) == 9, "the log starts at offset 9");

// Copies the firmware's event log (the crypto-agile one if offered, else
// the SHA-1 one) into a new table and installs it.  A log whose records
// do not describe a sound extent is copied only as far as they do; every
// failure leaves things as they were, and only a failed allocation prints.
void install_tpm_event_log_table();

}  // namespace stub
