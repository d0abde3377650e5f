// The processor check and the processor-state table.
#include <string.h>

#include <algorithm>
#include <string>

#include "stub/boot/cpu_state.h"
#include "stub/support/kernel_guids.h"
#include "tests/stub-boot/boot_test.h"

namespace {

using namespace stub;
using boot_test::installed_tables;

class CpuState : public boot_test::BootTest {
 protected:
  // Takes an accepted row's table away so that the next row starts afresh.
  void drop_table() {
    // Installing a null pointer removes the GUID's entry. This comes before FreePool so that the
    // firmware's list does not point at freed memory.
    fw.boot_services().InstallConfigurationTable(&TALVO_EFI_CPU_STATE_TABLE_GUID, nullptr);
    fw.boot_services().FreePool(cpu_state_table);
    cpu_state_table = nullptr;
    // The rows compare the whole console text, so a line left from an earlier row would fail the
    // next one.
    fw.clear_console();
  }
  size_t cpu_tables() const {
    const auto names = installed_tables(fw);
    return static_cast<size_t>(std::count(names.begin(), names.end(), "cpu_state"));
  }
};

// Put in place of the boot service to make the install step fail after the pool allocation has
// succeeded.
EFI_STATUS refuse_install(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

// The low five bits of CPSR select the mode: 0x13 is SVC, 0x1a HYP, 0x1f System, 0x10 User. HYP
// rows must record HSCTLR and the others SCTLR, and bit 0 of that register tells whether the MMU
// is on. From the second row on, the two registers disagree in bit 0, so reading the wrong one
// changes both the printed line and the recorded value.
TEST_F(CpuState, EntryModeIsNamedAndItsControlRegisterRecorded) {
  struct Row {
    uint32_t cpsr, sctlr, hsctlr;
    const char* line;
    uint32_t recorded;
  };
  const Row rows[] = {
      {0x600001d3, 0x00c50878, 0x30c50830, "Entering in SVC mode with MMU disabled", 0x00c50878},
      {0x600001d3, 0x00c5187d, 0x30c50830, "Entering in SVC mode with MMU enabled", 0x00c5187d},
      {0x200001da, 0x00c50878, 0x30c5187d, "Entering in HYP mode with MMU enabled", 0x30c5187d},
      {0x200001da, 0x00c5187d, 0x30c50830, "Entering in HYP mode with MMU disabled", 0x30c50830},
      // System mode and every other mode but HYP read SCTLR and are named SVC.
      {0x000001df, 0x00c5187d, 0x30c50830, "Entering in SVC mode with MMU enabled", 0x00c5187d},
      {0x000001d0, 0x00c50878, 0x30c5187d, "Entering in SVC mode with MMU disabled", 0x00c50878},
  };
  for (const Row& row : rows) {
    host_cpu = {row.cpsr, row.sctlr, row.hsctlr, 0x10101105};
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS) << row.line;
    EXPECT_EQ(console(), std::string("EFI stub: ") + row.line + "\n");
    ASSERT_NE(cpu_state_table, nullptr);
    EXPECT_EQ(cpu_state_table->entry_cpsr, row.cpsr);
    EXPECT_EQ(cpu_state_table->entry_control, row.recorded) << row.line;
    // The hand-over words read as zero until they are written.
    EXPECT_EQ(cpu_state_table->exit_cpsr, 0u);
    EXPECT_EQ(cpu_state_table->exit_control, 0u);
    void* installed = nullptr;
    // Looks the entry up by GUID to compare the pointer itself; a count by name would not show
    // that the firmware holds the same record as the global.
    for (const auto& t : fw.configuration_tables()) {
      if (memcmp(&t.VendorGuid, &TALVO_EFI_CPU_STATE_TABLE_GUID, sizeof(EFI_GUID)) == 0) {
        installed = t.VendorTable;
      }
    }
    EXPECT_EQ(installed, cpu_state_table);
    EFI_MEMORY_TYPE type;
    size_t size = 0;
    ASSERT_TRUE(fw.pool_block(cpu_state_table, &type, &size));
    EXPECT_EQ(type, EfiLoaderData);
    EXPECT_EQ(size, 16u);
    drop_table();
  }
}

// Only the low four bits of id_mmfr0 matter: 5, 6 and 7 pass, and 0xfffffff5 passes whatever its
// upper bits. The results fit a signed field, where 8 reads as -8 and 0xf as -1, both below 5.
TEST_F(CpuState, VmsaFieldDecidesAcceptance) {
  struct Row {
    uint32_t id_mmfr0;
    bool accepted;
  };
  const Row rows[] = {{0x10101104, false}, {0x10101105, true},  {0x00000006, true},
                      {0x10101107, true},  {0x10101108, false}, {0x1010110f, false},
                      {0x00000000, false}, {0xfffffff5, true}};
  for (const Row& row : rows) {
    host_cpu.id_mmfr0 = row.id_mmfr0;
    const EFI_STATUS status = check_cpu_and_record_entry_state();
    const std::string entry = "EFI stub: Entering in SVC mode with MMU disabled\n";
    if (row.accepted) {
      EXPECT_EQ(status, EFI_SUCCESS) << std::hex << row.id_mmfr0;
      EXPECT_EQ(console(), entry);
      EXPECT_EQ(cpu_tables(), 1u);
      drop_table();
    } else {
      EXPECT_EQ(status, EFI_UNSUPPORTED) << std::hex << row.id_mmfr0;
      // The entry line is expected before the error, so the mode is printed even for a processor
      // that is then rejected.
      EXPECT_EQ(console(), entry + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
      EXPECT_EQ(cpu_tables(), 0u);
      EXPECT_EQ(fw.live_pool_blocks(), 0u);
      EXPECT_EQ(fw.bad_frees(), 0u);
      fw.clear_console();
    }
  }
}

TEST_F(CpuState, FailedAllocationAndInstallLeaveNothing) {
  // Both failures in this test return EFI_OUT_OF_RESOURCES, so the console message is what tells
  // the allocation step from the install step.
  fw.fail_pool_allocation(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU disabled\n"
                       "EFI stub: ERROR: allocate_pool() failed\n");
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
  EXPECT_EQ(cpu_tables(), 0u);

  fw.clear_console();
  fw.boot_services().InstallConfigurationTable = refuse_install;
  EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU disabled\n"
                       "EFI stub: ERROR: install_configuration_table() failed\n");
  // The record was allocated before the install was refused, so zero live blocks means that it was
  // given back, and zero bad frees that this was done properly.
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
  EXPECT_EQ(fw.bad_frees(), 0u);
}

TEST_F(CpuState, ExitStateIsTheModeAtHandOver) {
  struct Row {
    uint32_t cpsr, sctlr, hsctlr, recorded;
  };
  const Row rows[] = {
      {0x600001d3, 0x00c5187d, 0x30c50830, 0x00c5187d},
      {0x600001da, 0x00c50878, 0x30c5187d, 0x30c5187d},
      {0x600001df, 0x00c50879, 0x30c5187d, 0x00c50879},
  };
  ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
  // A copy, not a reference: record_exit_cpu_state() writes into the same record, and the entry
  // words must be compared with their earlier values.
  const cpu_state_record entry = *cpu_state_table;
  for (const Row& row : rows) {
    // The registers change after the entry was recorded, so the exit words must come from a fresh
    // reading. The choice of register follows the mode again: 0x1a takes HSCTLR, while 0x13 and
    // 0x1f take SCTLR.
    host_cpu = {row.cpsr, row.sctlr, row.hsctlr, 0x10101105};
    record_exit_cpu_state();
    EXPECT_EQ(cpu_state_table->exit_cpsr, row.cpsr);
    EXPECT_EQ(cpu_state_table->exit_control, row.recorded);
    EXPECT_EQ(cpu_state_table->entry_cpsr, entry.entry_cpsr);
    EXPECT_EQ(cpu_state_table->entry_control, entry.entry_control);
  }
}

}  // namespace
