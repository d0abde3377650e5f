// TCG2 (TPM 2.0) and its final-events configuration table.
// Laid out as stub/support/uefi.h lays out every firmware record.
#pragma once

#include "stub/support/uefi.h"

// Declares the firmware's TPM 2.0 interface, with which data is measured into PCRs and the event
// log is found. A caller names a log format to GetEventLog and gets back addresses rather than a
// copy. The second GUID names a configuration table, which is looked up in the system table and
// not through a handle.
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// The formats are separate bits, so that a capability mask can hold both, but GetEventLog is asked
// for one at a time.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* self, void* protocol_capability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                  EFI_PHYSICAL_ADDRESS* event_log_location,
                                  EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                                  BOOLEAN* event_log_truncated);
  // Addresses and lengths are 64 bits wide here even though pointers are 32, so a pointer has to
  // be widened before it is passed.
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, UINT64 flags,
                                         EFI_PHYSICAL_ADDRESS data_to_hash, UINT64 data_len,
                                         void* event);
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* self, UINT32 input_size,
                                    UINT8* input_block, UINT32 output_size, UINT8* output_block);
  EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, UINT32* active_pcr_banks);
  EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, UINT32 active_pcr_banks);
  EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* self,
                                                   UINT32* operation_present, UINT32* response);
};
