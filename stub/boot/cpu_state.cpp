#include "stub/boot/cpu_state.h"

#include "lib/lib.h"
#include "stub/boot/cpu_regs.h"
#include "stub/support/console.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/system_table.h"

namespace stub {

cpu_state_record* cpu_state_table = nullptr;

namespace {

// ID_MMFR0[3:0], VMSA support: 5 adds the long-descriptor format to VMSAv7
// with PXN (4), and 6 and 7 keep it; 4 and below lack it, and 8 and above
// are not known to have it.
constexpr uint32_t VMSA_FIELD_MASK = 0xf;
constexpr uint32_t VMSA_LONG_DESCRIPTOR_MIN = 5;
constexpr uint32_t VMSA_LONG_DESCRIPTOR_MAX = 7;

}  // namespace

EFI_STATUS check_cpu_and_record_entry_state() {
  const uint32_t cpsr = read_cpsr();
  const bool hyp = (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
  const uint32_t control = read_mode_control_register(cpsr);
  console_print(MSG_INFO "Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
                (control & CTLR_MMU_ENABLE) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES* bs = boot_services();
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record),
                                       reinterpret_cast<void**>(&cpu_state_table));
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  // The hand-over words are written last; until then they read as zero, not
  // as whatever the pool held.
  memset(cpu_state_table, 0, sizeof(cpu_state_record));
  cpu_state_table->entry_cpsr = cpsr;
  cpu_state_table->entry_control = control;

  status = bs->InstallConfigurationTable(&TALVO_EFI_CPU_STATE_TABLE_GUID, cpu_state_table);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: install_configuration_table() failed\n");
    bs->FreePool(cpu_state_table);
    cpu_state_table = nullptr;
    return status;
  }

  const uint32_t vmsa = read_id_mmfr0() & VMSA_FIELD_MASK;
  if (vmsa < VMSA_LONG_DESCRIPTOR_MIN || vmsa > VMSA_LONG_DESCRIPTOR_MAX) {
    console_print(MSG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    bs->InstallConfigurationTable(&TALVO_EFI_CPU_STATE_TABLE_GUID, nullptr);
    bs->FreePool(cpu_state_table);
    cpu_state_table = nullptr;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_exit_cpu_state() {
  const uint32_t cpsr = read_cpsr();
  cpu_state_table->exit_cpsr = cpsr;
  cpu_state_table->exit_control = read_mode_control_register(cpsr);
}

}  // namespace stub
