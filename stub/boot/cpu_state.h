// The processor-state table left for the kernel, and the processor check.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// Four words, installed under TALVO_EFI_CPU_STATE_TABLE_GUID: the CPSR and
// the mode's control register (HSCTLR in HYP mode, else SCTLR) at entry,
// then the same two at the hand-over to the start-up.
struct cpu_state_record {
  UINT32 entry_cpsr;
  UINT32 entry_control;
  UINT32 exit_cpsr;
  UINT32 exit_control;
};
static_assert(sizeof(cpu_state_record) == 16, "cpu_state_record is 16 bytes");

extern cpu_state_record* cpu_state_table;

// Prints the entry mode, records it in a newly installed table and refuses
// a processor without the long-descriptor translation format.  Returns
// EFI_SUCCESS with the table installed, or an error with no table left.
EFI_STATUS check_cpu_and_record_entry_state();

// Adds the mode and control register at hand-over to the installed table.
void record_exit_cpu_state();

}  // namespace stub
