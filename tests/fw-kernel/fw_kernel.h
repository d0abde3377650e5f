// What the firmware-path test kernel's check files share: the report line
// writers (fw_report.h), a look-up in the memory map the stub handed
// over, and the checks that live in files of their own.
#pragma once

#include <stdint.h>

#include "tests/fw-kernel/fw_report.h"

namespace fwk {

using namespace fw_report;

bool all_bytes(const void* p, uint32_t n, uint8_t value);
uint32_t be32(const void* p);

// The type of the memory-map descriptor holding address, or NO_DESCRIPTOR.
constexpr uint32_t NO_DESCRIPTOR = 0xffffffff;
uint32_t memory_type_at(uint64_t address);

// platform.cpp: the random seed, the TPM event log and the PCI bridges'
// bus mastering.  tree: the tree the kernel was handed; each table: its
// physical address, or null when the firmware path left none.
void check_platform_services(const void* tree, const void* random_seed, const void* tpm_event_log,
                             const void* final_events);

}  // namespace fwk
