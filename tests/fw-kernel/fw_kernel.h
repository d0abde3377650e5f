// What the firmware-path test kernel's check files share: the report line
// writers of fw_kernel.cpp, a look-up in the memory map the stub handed
// over, and the checks that live in files of their own.
#pragma once

#include <stdint.h>

namespace fwk {

// One "TALVO-FW-KERNEL key=value" line: begin, then any number of put_*,
// then end_line.
void begin(const char* key, const char* suffix);
void put_char(char c);
void put_str(const char* s);
void put_hex(uint64_t v);
void end_line();
void report_hex(const char* key, uint64_t value);
void report_word(const char* key, const char* value);
// "ok", or "bad:" with the detail and value; a bad one is counted.
void verdict(const char* key, bool ok, const char* detail, uint64_t value);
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
