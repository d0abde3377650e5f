// The whole boot sequence from the entry point, on the fake firmware: what
// reaches the start-up, what each fatal return prints, returns and leaves
// behind.
#include <string.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stub/boot/firmware_entry.h"
#include "stub/support/kernel_guids.h"
#include "tests/fakefw/fake_file_system.h"
#include "tests/fakefw/fake_graphics.h"
#include "tests/fakefw/fake_load_file2.h"
#include "tests/fakefw/fake_pci_io.h"
#include "tests/fakefw/fake_rng.h"
#include "tests/fakefw/fake_tcg2.h"
#include "tests/fakefw/fake_variables.h"
#include "tests/stub-boot/boot_test.h"

namespace {

using namespace stub;
using boot_test::handover;
using boot_test::TreeView;
using Range = std::pair<uint64_t, UINTN>;

constexpr uint64_t RT = EFI_MEMORY_RUNTIME;

// Expected consoles are put together from these lines in printing order. They are compared whole
// in many tests, so an additional or reordered message fails them.
const std::string ENTRY = "EFI stub: Entering in SVC mode with MMU disabled\n";
const std::string BOOTING = "EFI stub: Booting Talvo Kernel...\n";
const std::string EMPTY_DTB = "EFI stub: Generating empty DTB\n";
const std::string EXITING = "EFI stub: Exiting boot services...\n";

// Size-matched pool failures and table refusals, on top of the fake's own.
struct pool_script {
  // Matching is by exact byte count, so a case can aim at one block whatever other requests come
  // between.
  UINTN size = 0;
  size_t nth = 0;  // fail the nth request of that size (0: the first)
  size_t seen = 0;
  bool armed = false;
};
// The firmware's services are plain function pointers without a context argument, so the script
// and the saved pointer have to be globals. The fixture and boot_console reset them before each
// use.
pool_script pool_fail;
decltype(EFI_BOOT_SERVICES::AllocatePool) next_allocate_pool;
EFI_STATUS scripted_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  // The operands' order matters: seen advances only for an armed script and a matching size. With
  // {16, 1, 0, true} the first 16-byte request passes with seen at 0, the second fails at 1, and
  // later ones pass again because seen has moved beyond nth.
  if (pool_fail.armed && size == pool_fail.size && pool_fail.seen++ == pool_fail.nth) {
    return EFI_OUT_OF_RESOURCES;
  }
  return next_allocate_pool(type, size, buffer);
}
const EFI_GUID* refused_table = nullptr;
std::vector<EFI_GUID> installs;  // every table offered, removals not counted
decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) next_install;
EFI_STATUS scripted_install(const EFI_GUID* guid, void* table) {
  // Recorded before the refusal below, so a table that was offered and turned down counts as well.
  if (table != nullptr) installs.push_back(*guid);
  if (refused_table != nullptr && memcmp(guid, refused_table, sizeof(EFI_GUID)) == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  return next_install(guid, table);
}

// How a run ended. The status tells something only when handed_over is false; a hand-over never
// returns and is given EFI_SUCCESS as a filler.
struct outcome {
  bool handed_over;
  EFI_STATUS status;
};

// Boots the stub against the fake firmware with two scripted services in front of it. By default
// it offers 0x10000 pages (256 MiB) of free memory at 0x80000000 and two runtime regions, enough
// for a boot that reaches the start-up. Tests change the map, options or scripts before calling
// run().
class FirmwareEntry : public boot_test::BootTest {
 protected:
  FirmwareEntry() {
    fw.set_memory_map({
        {EfiRuntimeServicesCode, 0x40000000, 0, 16, RT},
        {EfiConventionalMemory, 0x80000000, 0, 0x10000, 0},
        {EfiRuntimeServicesData, 0x9fe00000, 0, 512, RT},
    });
    fw.set_load_options(fakefw::utf16("console=ttyAMA0 root=/dev/vda"));
    // These are globals that outlive a fixture, so whatever an earlier test armed or recorded has
    // to be cleared here.
    pool_fail = {};
    refused_table = nullptr;
    installs.clear();
    // The current pointer is saved before it is replaced; in the other order the wrapper would
    // forward to itself without end.
    next_allocate_pool = fw.boot_services().AllocatePool;
    fw.boot_services().AllocatePool = scripted_allocate_pool;
    next_install = fw.boot_services().InstallConfigurationTable;
    fw.boot_services().InstallConfigurationTable = scripted_install;
  }

  // A null table argument means the firmware's own table, so the separate flag is needed to pass a
  // real null to the entry point. On the way into the start-up the test seam throws handed_over,
  // which is how a call that does not return still ends here.
  outcome run(EFI_HANDLE image = nullptr, EFI_SYSTEM_TABLE* table = nullptr, bool null_table = false) {
    if (image == nullptr) image = fw.image_handle();
    if (table == nullptr && !null_table) table = fw.system_table();
    try {
      return {false, firmware_entry(image, table)};
    } catch (const boot_test::handed_over&) {
      return {true, EFI_SUCCESS};
    }
  }
  // Valid after a hand-over only: before that, r1 is still the zero from the reset.
  const void* new_tree() const { return reinterpret_cast<const void*>(handover.r1); }
  bool printed(const std::string& line) const { return console().find(line) != std::string::npos; }
  // No "SecureBoot" variable until a test sets one: Secure Boot is off.
  fakefw::FakeVariables variables{fw};
  // Looks the table up by GUID in what is installed now and returns null when there is none, which
  // the failure tests rely on.
  const memreserve_table* memreserve() const {
    for (const auto& t : fw.configuration_tables()) {
      if (memcmp(&t.VendorGuid, &TALVO_EFI_MEMRESERVE_TABLE_GUID, sizeof(EFI_GUID)) == 0) {
        return static_cast<const memreserve_table*>(t.VendorTable);
      }
    }
    return nullptr;
  }
};

TEST_F(FirmwareEntry, BootsToTheStartUp) {
  const outcome o = run();
  ASSERT_TRUE(o.handed_over) << std::hex << o.status << "\n" << console();
  EXPECT_EQ(console(), ENTRY + BOOTING + EMPTY_DTB + EXITING);

  // r0: the kernel destination; r1: the page-aligned new tree; r2: its size.
  EXPECT_EQ(handover.r0, 0x80008000u);
  EXPECT_EQ(handover.r1 % 4096, 0u);
  TreeView t(new_tree());
  EXPECT_EQ(handover.r2, t.totalsize());
  EXPECT_LT(handover.r2, 0x200000u);
  // The count of 30 is the 29 characters of the line and the NUL stored with them.
  EXPECT_EQ(t.str("/chosen", "bootargs"), std::string("console=ttyAMA0 root=/dev/vda", 30));
  EXPECT_EQ(t.reservations(), 0);
  EXPECT_EQ(t.u64("/chosen", "talvo,uefi-system-table"), reinterpret_cast<uintptr_t>(fw.system_table()));
  EXPECT_EQ(t.prop("/chosen", "talvo,uefi-mmap-desc-ver"), boot_test::be32(1));
  EXPECT_TRUE(exit.exited());
  EXPECT_EQ(exit.set_virtual_address_map_calls().size(), 1u);

  // The processor state at entry and at hand-over.
  EXPECT_EQ(handover.cpu_state.entry_cpsr, boot_test::DEFAULT_CPU.cpsr);
  EXPECT_EQ(handover.cpu_state.entry_control, boot_test::DEFAULT_CPU.sctlr);
  EXPECT_EQ(handover.cpu_state.exit_cpsr, boot_test::DEFAULT_CPU.cpsr);
  EXPECT_EQ(handover.cpu_state.exit_control, boot_test::DEFAULT_CPU.sctlr);

  // The helper lists names alphabetically, not in the order of installation, so this says nothing
  // about the sequence; StepsRunInTheirOrder covers that.
  EXPECT_EQ(boot_test::installed_tables(fw), (std::vector<std::string>{"cpu_state", "memreserve"}));
  ASSERT_NE(memreserve(), nullptr);
  const uint8_t zero[16] = {};
  // The whole 16-byte block is zero: a reservation table with no entries yet.
  EXPECT_EQ(memcmp(memreserve(), zero, 16), 0);
  // Loader data, which the kernel keeps (boot-services memory it would reuse).
  EFI_MEMORY_TYPE type;
  size_t size = 0;
  ASSERT_TRUE(fw.pool_block(memreserve(), &type, &size));
  EXPECT_EQ(type, EfiLoaderData);
  EXPECT_EQ(size, 16u);

  // Kept for the kernel: the command line, the runtime list and the final
  // map (pool), the new tree (pages) and the reserved region.
  const auto held = boot_test::held(fw, placed);
  EXPECT_EQ(held.pool_outside_tables.size(), 3u);
  // 512 pages are the new tree's full buffer, although r2 gives the smaller packed size.
  EXPECT_EQ(held.pages, (std::vector<Range>{{handover.r1, 512}}));
  // 0x2000 pages are 32 MiB. Placed ranges are counted apart from the fake firmware's own pages.
  EXPECT_EQ(held.placed, (std::vector<Range>{{0x80003000, 0x2000}}));
  EXPECT_EQ(fw.bad_frees(), 0u);
  EXPECT_EQ(placed.bad_frees(), 0u);
}

// The firmware calls that mark each step, logged in the order they come.
std::vector<std::string> step_log;
// The services in place before logging starts. The test fills this by position, so the order of
// the fields has to match its initializer list.
struct next_services {
  decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) install;
  decltype(EFI_BOOT_SERVICES::HandleProtocol) handle_protocol;
  decltype(EFI_BOOT_SERVICES::LocateHandle) locate_handle;
  decltype(EFI_BOOT_SERVICES::AllocatePages) allocate_pages;
  decltype(EFI_BOOT_SERVICES::LocateProtocol) locate_protocol;
  decltype(EFI_BOOT_SERVICES::LocateDevicePath) locate_device_path;
  decltype(EFI_BOOT_SERVICES::ExitBootServices) exit_boot_services;
  decltype(EFI_RUNTIME_SERVICES::GetVariable) get_variable;
  decltype(EFI_RUNTIME_SERVICES::SetVirtualAddressMap) set_virtual_address_map;
} next_service;

bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return memcmp(a, &b, sizeof b) == 0; }
// Repeats in a row collapse into one entry, so a step may call its service several times. A step
// that comes back after another one is logged again and breaks the expected list.
void log_step(const char* step) {
  if (step_log.empty() || step_log.back() != step) step_log.push_back(step);
}

EFI_STATUS logged_install(const EFI_GUID* guid, void* table) {
  // A null table is a removal, which is not a step of the sequence.
  if (table != nullptr && same_guid(guid, TALVO_EFI_CPU_STATE_TABLE_GUID)) log_step("processor state");
  if (table != nullptr && same_guid(guid, TALVO_EFI_MEMRESERVE_TABLE_GUID)) log_step("memreserve");
  return next_service.install(guid, table);
}
EFI_STATUS logged_handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
  if (same_guid(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) log_step("loaded image");
  return next_service.handle_protocol(handle, guid, interface);
}
EFI_STATUS logged_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                UINTN* size, EFI_HANDLE* buffer) {
  if (same_guid(guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) log_step("graphics");
  return next_service.locate_handle(type, guid, key, size, buffer);
}
EFI_STATUS logged_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  // Requests for a fixed address mark the kernel's placement. Other kinds of page request, such as
  // the new tree's, pass through without being logged.
  if (type == AllocateAddress) log_step("placement");
  return next_service.allocate_pages(type, memory_type, pages, memory);
}
EFI_STATUS logged_locate_protocol(const EFI_GUID* guid, void* registration, void** interface) {
  if (same_guid(guid, EFI_TCG2_PROTOCOL_GUID)) log_step("tpm log");
  if (same_guid(guid, EFI_RNG_PROTOCOL_GUID)) log_step("random seed");
  return next_service.locate_protocol(guid, registration, interface);
}
EFI_STATUS logged_locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device) {
  if (same_guid(guid, EFI_LOAD_FILE2_PROTOCOL_GUID)) log_step("initrd");
  return next_service.locate_device_path(guid, path, device);
}
EFI_STATUS logged_exit_boot_services(EFI_HANDLE image, UINTN key) {
  log_step("exit");
  return next_service.exit_boot_services(image, key);
}
EFI_STATUS logged_get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                               UINTN* size, void* data) {
  // The variable's name is not looked at, so any variable read is logged as this step; one made
  // elsewhere in the sequence would show up as a second entry.
  log_step("secure boot");
  return next_service.get_variable(name, vendor, attributes, size, data);
}
EFI_STATUS logged_set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR* map) {
  log_step("virtual map");
  return next_service.set_virtual_address_map(size, descriptor_size, version, map);
}

TEST_F(FirmwareEntry, StepsRunInTheirOrder) {
  EFI_BOOT_SERVICES& bs = fw.boot_services();
  EFI_RUNTIME_SERVICES& rs = fw.runtime_services();
  // The install pointer taken here is already the fixture's scripted_install, so calls go from the
  // logger through the script to the fake.
  next_service = {bs.InstallConfigurationTable, bs.HandleProtocol, bs.LocateHandle,
                  bs.AllocatePages, bs.LocateProtocol, bs.LocateDevicePath,
                  bs.ExitBootServices, rs.GetVariable, rs.SetVirtualAddressMap};
  bs.InstallConfigurationTable = logged_install;
  bs.HandleProtocol = logged_handle_protocol;
  bs.LocateHandle = logged_locate_handle;
  bs.AllocatePages = logged_allocate_pages;
  bs.LocateProtocol = logged_locate_protocol;
  bs.LocateDevicePath = logged_locate_device_path;
  bs.ExitBootServices = logged_exit_boot_services;
  rs.GetVariable = logged_get_variable;
  rs.SetVirtualAddressMap = logged_set_virtual_address_map;
  // The log is a global and the fixture does not reset it, so it is cleared right before the run.
  step_log.clear();
  ASSERT_TRUE(run().handed_over) << console();
  EXPECT_EQ(step_log, (std::vector<std::string>{"processor state", "loaded image", "graphics",
                                                "placement", "tpm log", "secure boot", "initrd",
                                                "random seed", "memreserve", "exit",
                                                "virtual map"}));
}

TEST_F(FirmwareEntry, EntryModeLineShowsUnderQuietAndTheRestDoesNot) {
  // The entry line is printed before the load options are read, so "quiet" comes too late for it
  // but silences the information lines that follow.
  fw.set_load_options(fakefw::utf16("quiet console=ttyAMA0"));
  ASSERT_TRUE(run().handed_over);
  EXPECT_EQ(console(), ENTRY);
}

TEST_F(FirmwareEntry, HypEntryIsRecorded) {
  // The low five bits of the first value give the mode: 0x1a is HYP, where the default's 0x13 is
  // SVC. In HYP the third value is the control register that counts: bit 0 of 0x30c5187d is set,
  // hence "MMU enabled", although bit 0 of the second value is clear.
  host_cpu = {0x600001da, 0x00c50878, 0x30c5187d, 0x10201105};
  ASSERT_TRUE(run().handed_over);
  // The line is 48 characters long including its line feed, so this compares exactly the first
  // line.
  EXPECT_EQ(console().substr(0, 48), "EFI stub: Entering in HYP mode with MMU enabled\n");
  EXPECT_EQ(handover.cpu_state.entry_control, 0x30c5187du);
  EXPECT_EQ(handover.cpu_state.exit_control, 0x30c5187du);
}

TEST_F(FirmwareEntry, SystemTableThatIsNotTheFirmwares) {
  // No service of a forged table may be called: it has none.
  EFI_SYSTEM_TABLE forged = *fw.system_table();
  // One flipped bit makes the signature wrong while the rest of the header stays a copy of the
  // real one. With the service pointers null, a call through this table would crash the test
  // instead of passing unnoticed.
  forged.Hdr.Signature ^= 1;
  forged.BootServices = nullptr;
  forged.RuntimeServices = nullptr;
  forged.ConOut = nullptr;
  // Both forms are refused before anything is printed, allocated or installed, so the second pass
  // can run on the same firmware without a reset.
  for (bool null_table : {false, true}) {
    const outcome o = null_table ? run(nullptr, nullptr, true) : run(nullptr, &forged);
    EXPECT_FALSE(o.handed_over);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw.pool_allocation_count(), 0u);
    EXPECT_TRUE(fw.allocate_pages_calls().empty());
    EXPECT_TRUE(fw.configuration_tables().empty());
  }
}

// One fatal step per case, each on a fresh firmware.
struct fatal_case {
  const char* name;
  // Runs on the fixture's fresh firmware just before the boot. The handle is passed by pointer so
  // that a case can start the stub with a different one.
  std::function<void(fakefw::FakeFirmware&, fakefw::ExitServices&, EFI_HANDLE* image)> script;
  EFI_STATUS status;
  std::string console;
  // The tables still installed after the return, in the alphabetical order of installed_tables.
  std::vector<std::string> tables;
  size_t pool_kept;  // blocks held outside installed tables
};

// Found by GoogleTest through the argument's type; a failing case is then shown by its name
// instead of a dump of its bytes.
void PrintTo(const fatal_case& c, std::ostream* os) { *os << c.name; }

class FatalStep : public FirmwareEntry, public ::testing::WithParamInterface<fatal_case> {};

// Only its address is used, as an image handle the fake firmware does not know.
char other_handle;

const std::string UPDATE_FAILED = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";

// The cases mostly follow the boot's order, so the expected console grows from case to case by the
// lines of the steps passed. The tables grow too: none when the processor is refused, "cpu_state"
// after that check, and "memreserve" once the boot gets as far as the exit. Numbered pool failures
// count from 0: processor state, command line, then the parser's copy.
const fatal_case FATAL_CASES[] = {
    {"ProcessorCheck",
     [](fakefw::FakeFirmware&, fakefw::ExitServices&, EFI_HANDLE*) { host_cpu.id_mmfr0 = 0x10101104; },
     EFI_UNSUPPORTED, ENTRY + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n", {}, 0},
    {"LoadedImage",
     [](fakefw::FakeFirmware&, fakefw::ExitServices&, EFI_HANDLE* image) { *image = &other_handle; },
     EFI_UNSUPPORTED, ENTRY + "EFI stub: ERROR: Failed to get loaded image protocol\n", {"cpu_state"}, 0},
    {"CommandLine",
     // Pool calls: the processor-state block, then the command line.
     [](fakefw::FakeFirmware& fw, fakefw::ExitServices&, EFI_HANDLE*) { fw.fail_pool_allocation(1); },
     EFI_OUT_OF_RESOURCES, ENTRY + "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n",
     {"cpu_state"}, 0},
    {"Options",
     // The option parser's private copy.
     [](fakefw::FakeFirmware& fw, fakefw::ExitServices&, EFI_HANDLE*) { fw.fail_pool_allocation(2); },
     EFI_OUT_OF_RESOURCES, ENTRY + "EFI stub: ERROR: Failed to parse options\n", {"cpu_state"}, 0},
    {"KernelPlacement",
     [](fakefw::FakeFirmware& fw, fakefw::ExitServices&, EFI_HANDLE*) {
       // 0x2100 pages are 33 MiB, slightly more than the 32 MiB region a successful boot reserves,
       // yet placement fails here. The table already installed stays, and nothing is left
       // reserved.
       fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, RT},
                          {EfiConventionalMemory, 0x80000000, 0, 0x2100, 0}});
     },
     EFI_NOT_FOUND,
     ENTRY + BOOTING + "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n" +
         "EFI stub: ERROR: Failed to relocate kernel\n",
     {"cpu_state"}, 0},
    {"NewTreePages",
     [](fakefw::FakeFirmware& fw, fakefw::ExitServices&, EFI_HANDLE*) {
       // This does not stop the kernel's placement, as the messages after it show; the first step
       // it makes fatal is the new tree's buffer. The allocation error becomes EFI_LOAD_ERROR on
       // the way out.
       fw.allocate_pages_status = EFI_OUT_OF_RESOURCES;
     },
     EFI_LOAD_ERROR,
     ENTRY + BOOTING + EMPTY_DTB + EXITING + "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" +
         UPDATE_FAILED,
     {"cpu_state", "memreserve"}, 0},
    {"FirstMapRead",
     // The exit's first read is the 1280-byte buffer requested after the
     // memory-reservation block.
     [](fakefw::FakeFirmware&, fakefw::ExitServices&, EFI_HANDLE*) { pool_fail = {1280, 1, 0, true}; },
     EFI_OUT_OF_RESOURCES,
     ENTRY + BOOTING + EMPTY_DTB + "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n" + UPDATE_FAILED,
     {"cpu_state", "memreserve"}, 0},
    {"ExitRefused",
     [](fakefw::FakeFirmware&, fakefw::ExitServices& exit, EFI_HANDLE*) {
       // The refusal comes from the exit call itself, not from a stale key.
       exit.before_exit = [](size_t) { return EFI_DEVICE_ERROR; };
     },
     EFI_LOAD_ERROR,
     ENTRY + BOOTING + EMPTY_DTB + EXITING + "EFI stub: ERROR: Exit boot services failed.\n" + UPDATE_FAILED,
     {"cpu_state", "memreserve"}, 1},  // the final map: ExitBootServices was called
};

// Runs one scripted failure and checks the whole trace it leaves: status, console, tables and
// memory. Each block must be back with the firmware unless an installed table refers to it or the
// case expects it to be kept.
TEST_P(FatalStep, ReturnsItsStatusAndLeavesOnlyItsTables) {
  const fatal_case& c = GetParam();
  EFI_HANDLE image = fw.image_handle();
  c.script(fw, exit, &image);
  const outcome o = run(image);
  EXPECT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(console(), c.console);
  EXPECT_EQ(boot_test::installed_tables(fw), c.tables);
  const auto held = boot_test::held(fw, placed);
  EXPECT_EQ(held.pool_outside_tables.size(), c.pool_kept);
  EXPECT_TRUE(held.pages.empty());
  EXPECT_TRUE(held.placed.empty()) << "the reserved region is given back";
  EXPECT_EQ(fw.bad_frees(), 0u);
  EXPECT_EQ(placed.bad_frees(), 0u);
  // A processor-state table left behind has its hand-over words cleared.
  if (cpu_state_table != nullptr && !c.tables.empty()) {
    EXPECT_EQ(cpu_state_table->exit_cpsr, 0u);
    EXPECT_EQ(cpu_state_table->exit_control, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequence, FatalStep, ::testing::ValuesIn(FATAL_CASES),
                         [](const ::testing::TestParamInfo<fatal_case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs each to be unique within the suite, so the case names
                           // follow that rule.
                           return std::string(info.param.name);
                         });

TEST_F(FirmwareEntry, MemoryReservationTableFailuresDoNotStopTheBoot) {
  // Its block is the second 16-byte request (after the processor state).
  pool_fail = {16, 1, 0, true};
  // The reservation table is optional to the sequence: the failure prints an error where the step
  // stands, between the tree's choice and the exit, and the kernel is still started.
  ASSERT_TRUE(run().handed_over);
  EXPECT_EQ(console(), ENTRY + BOOTING + EMPTY_DTB + "EFI stub: ERROR: Failed to allocate memreserve entry!\n" + EXITING);
  EXPECT_EQ(memreserve(), nullptr);
}

TEST_F(FirmwareEntry, RefusedMemoryReservationTableIsFreed) {
  // The pool request succeeds this time and the firmware refuses the installation, so there is a
  // block in hand that no table refers to and that has to be freed.
  refused_table = &TALVO_EFI_MEMRESERVE_TABLE_GUID;
  ASSERT_TRUE(run().handed_over);
  EXPECT_EQ(console(),
            ENTRY + BOOTING + EMPTY_DTB + "EFI stub: ERROR: Failed to install memreserve config table!\n" + EXITING);
  EXPECT_EQ(memreserve(), nullptr);
  // Held: command line, runtime list, final map; not the refused block.
  EXPECT_EQ(boot_test::held(fw, placed).pool_outside_tables.size(), 3u);
}

TEST_F(FirmwareEntry, FirmwarePropertiesTables) {
  struct Row {
    const char* what;
    const char* options;
    int properties_word;     // -1: no EFI_PROPERTIES_TABLE
    // Wider than the 32-bit mask it carries, so that -1 can mean "no table" without taking a mask
    // value away.
    int64_t rt_supported;    // -1: no EFI_RT_PROPERTIES_TABLE
    bool svam_called;
    bool flat;
  };
  // Bit 0 of the properties word alone selects the flat mapping; 0x6 has other bits and stays
  // packed. In the supported mask 0x80 stands for SetVirtualAddressMap: 0x3f7f is 0x3fff without
  // it. 0xffffc07f keeps 0x007f after masking with 0x3fff, so the call is left out there as well.
  // "efi=novamap" can turn the call off but a set bit does not turn it back on.
  const Row rows[] = {
      {"no tables", "", -1, -1, true, false},
      {"non-executable data: flat", "", 1, -1, true, true},
      {"other property bits: packed", "", 0x6, -1, true, false},
      {"runtime map supported", "", -1, 0x3fff, true, false},
      {"without SetVirtualAddressMap", "", -1, 0x3f7f, false, false},
      {"mask above 0x3fff ignored", "", -1, 0xffffc07f, false, false},
      {"novamap stays with the bit set", "efi=novamap", -1, 0x80, false, false},
      {"novamap without tables", "efi=novamap", -1, -1, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row boots once on the same fake; the tables and flags start over.
    boot_test::reset_boot_globals();
    fakefw::FakeFirmware& f = fw;
    // Installing null removes an entry, so the loop always takes the front one until none is left.
    // The GUID is copied first because the entry it came from disappears during the call.
    while (!f.configuration_tables().empty()) {
      const EFI_GUID g = f.configuration_tables().front().VendorGuid;
      f.boot_services().InstallConfigurationTable(&g, nullptr);
    }
    // Both blocks belong to this pass of the loop and must stay alive until run() has returned.
    // Element 2 is the low word of the 64-bit attribute field, element 1 of the second block the
    // supported-services mask.
    uint32_t properties[4] = {0x10000, 0, 0, 0};
    uint32_t rt_properties[2] = {0x10001, 0};
    if (row.properties_word >= 0) {
      properties[2] = static_cast<uint32_t>(row.properties_word);
      f.add_configuration_table(EFI_PROPERTIES_TABLE_GUID, properties);
    }
    if (row.rt_supported != -1) {
      rt_properties[1] = static_cast<uint32_t>(row.rt_supported);
      f.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, rt_properties);
    }
    f.set_load_options(fakefw::utf16(row.options));
    // The fake keeps its calls over all rows, so a call made in this row shows as growth of the
    // list, not as a non-empty one.
    const size_t svam_before = exit.set_virtual_address_map_calls().size();
    ASSERT_TRUE(run().handed_over);
    const bool called = exit.set_virtual_address_map_calls().size() > svam_before;
    EXPECT_EQ(called, row.svam_called);
    EXPECT_EQ(flat_runtime_mapping, row.flat ? 1 : 0);
    if (called) {
      const auto& svam = exit.set_virtual_address_map_calls().back();
      // Two runtime regions with the firmware's descriptor size of 48 bytes make 96. That is more
      // than the 40 bytes of the structure, so code that walks the map has to step by the reported
      // size, not by sizeof.
      ASSERT_EQ(svam.size, 2u * 48);
      const auto* first = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(svam.bytes.data());
      // Flat means virtual equals physical, 0x40000000 for the first region; packed starts at the
      // runtime base, 0x20000000.
      EXPECT_EQ(first->VirtualStart, row.flat ? 0x40000000u : 0x20000000u);
    }
    // Give the reserved region back for the next row's placement.
    f.boot_services().FreePages(handover.r0 - 0x5000, 0x2000);
  }
}

TEST_F(FirmwareEntry, ConfigurationTableTreeIsUsedAndNotFreed) {
  const std::vector<uint8_t> tree = boot_test::make_tree({{0x80000000, 0x1000}}, {{"stdout-path", "serial0"}}, true);
  // The installation service takes a writable pointer, hence the cast.
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, const_cast<uint8_t*>(tree.data()));
  ASSERT_TRUE(run().handed_over);
  EXPECT_EQ(console(), ENTRY + BOOTING + "EFI stub: Using DTB from configuration table\n" + EXITING);
  TreeView t(new_tree());
  EXPECT_EQ(t.str("/chosen", "stdout-path"), std::string("serial0", 8));
  // The given tree had one reservation, which the new tree must not carry over.
  EXPECT_EQ(t.reservations(), 0);
  // The table's tree was never allocated from the fake, so an attempt to free it would be counted
  // here.
  EXPECT_EQ(placed.bad_frees() + fw.bad_frees(), 0u);
}

TEST_F(FirmwareEntry, FatalExitAfterTheConfigurationTableTreeFreesNoTree) {
  std::vector<uint8_t> tree = boot_test::make_tree({}, {{"stdout-path", "serial0"}}, true);
  // Compared at the end, to show that the stub worked on its own copy and left the firmware's tree
  // byte for byte as it was.
  const std::vector<uint8_t> before = tree;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree.data());
  exit.before_exit = [](size_t) { return EFI_DEVICE_ERROR; };
  const outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("EFI stub: Using DTB from configuration table\n")) << console();
  EXPECT_EQ(fw.bad_frees() + placed.bad_frees(), 0u) << "the firmware's tree is not the stub's";
  // The boot took pages for one tree and freed them once. A second call would mean that the given
  // tree was treated as the stub's own as well.
  EXPECT_EQ(fw.free_pages_calls().size(), 1u) << "only the new tree's pages";
  EXPECT_TRUE(boot_test::held(fw, placed).pages.empty());
  EXPECT_EQ(tree, before);
}

// A machine with a graphics output, a random-number source and a TPM log.
class WithPlatform : public FirmwareEntry {
 protected:
  // The device members attach to the fixture's firmware when they are constructed, so a test of
  // this class starts with all three present, where FirmwareEntry has none and sees just two
  // tables.
  WithPlatform() {
    log.pcr_event(0, 1, 8);
    tcg2.offer(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
  }
  fakefw::FakeGraphicsOutput gop{fw, {{1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 0}}, 0, true};
  fakefw::FakeRng rng{fw};
  fakefw::TpmLog log;
  fakefw::FakeTcg2 tcg2{fw};
};

TEST_F(WithPlatform, BootLeavesTheScreenSeedAndLogTables) {
  ASSERT_TRUE(run().handed_over) << console();
  // The three additional tables come from the devices; the order is again alphabetical.
  EXPECT_EQ(boot_test::installed_tables(fw),
            (std::vector<std::string>{"cpu_state", "memreserve", "random_seed", "screen_info",
                                      "tpm_event_log"}));
}

TEST_F(WithPlatform, FatalReturnWithdrawsOnlyTheScreenTable) {
  exit.before_exit = [](size_t) { return EFI_DEVICE_ERROR; };
  const outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  // Compared with the successful boot just "screen_info" is missing. The seed and the log stay
  // installed, so their blocks do not count as held outside the tables below.
  EXPECT_EQ(boot_test::installed_tables(fw),
            (std::vector<std::string>{"cpu_state", "memreserve", "random_seed", "tpm_event_log"}));
  const auto held = boot_test::held(fw, placed);
  EXPECT_EQ(held.pool_outside_tables.size(), 1u) << "only the final map";
  EXPECT_TRUE(held.placed.empty());
  EXPECT_EQ(fw.bad_frees(), 0u);
}

TEST_F(WithPlatform, PlacementFailureWithdrawsTheScreenTable) {
  // No conventional memory at all, so placement fails. Graphics is set up before placement and its
  // table has to be withdrawn, while the log, seed and reservation steps have not run yet and
  // leave nothing.
  fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, RT}});
  const outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_NOT_FOUND);
  EXPECT_EQ(boot_test::installed_tables(fw), (std::vector<std::string>{"cpu_state"}));
  EXPECT_TRUE(boot_test::held(fw, placed).pool_outside_tables.empty());
}

// A graphics output whose set-up fails, or a size query that answers other
// than EFI_BUFFER_TOO_SMALL: no screen table stays, its block (if one was
// taken) is given back, nothing is printed and the boot goes on.
struct graphics_case {
  const char* name;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_STATUS size_query;  // EFI_SUCCESS: the firmware's own answer
  size_t screen_installs;  // tables offered under the screen GUID
  bool screen_table;       // still installed at the hand-over
};

void PrintTo(const graphics_case& c, std::ostream* os) { *os << c.name; }

// EFI_SUCCESS means that the script does not interfere. The value is global, so each GraphicsStep
// case sets it anew before it boots.
EFI_STATUS size_query_status = EFI_SUCCESS;
decltype(EFI_BOOT_SERVICES::LocateHandle) next_locate_handle;
EFI_STATUS scripted_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                  UINTN* size, EFI_HANDLE* buffer) {
  // A null buffer marks the first of the usual two calls, the one that asks for the size. Only
  // that call for the graphics GUID is overridden; other searches reach the fake.
  if (size_query_status != EFI_SUCCESS && buffer == nullptr &&
      memcmp(guid, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    return size_query_status;
  }
  return next_locate_handle(type, guid, key, size, buffer);
}

class GraphicsStep : public FirmwareEntry, public ::testing::WithParamInterface<graphics_case> {};

TEST_P(GraphicsStep, ScreenTableOnlyWhenTheSetUpSucceeds) {
  const graphics_case& c = GetParam();
  fakefw::FakeGraphicsOutput gop{fw, {{800, 600, c.format, {}, 0}}, 0, true};
  size_query_status = c.size_query;
  // Saved before the wrapper is put in, as with the other scripted services.
  next_locate_handle = fw.boot_services().LocateHandle;
  fw.boot_services().LocateHandle = scripted_locate_handle;
  ASSERT_TRUE(run().handed_over) << console();
  EXPECT_EQ(console(), ENTRY + BOOTING + EMPTY_DTB + EXITING);
  const auto names = boot_test::installed_tables(fw);
  EXPECT_EQ(std::count(names.begin(), names.end(), "screen_info"), c.screen_table ? 1 : 0);
  // Offers are counted apart from what is installed at the end, which tells a table that was put
  // up and withdrawn (one offer, none left) from one that was never offered.
  EXPECT_EQ(std::count_if(installs.begin(), installs.end(),
                          [](const EFI_GUID& g) {
                            return memcmp(&g, &TALVO_EFI_SCREEN_INFO_TABLE_GUID, sizeof g) == 0;
                          }),
            static_cast<std::ptrdiff_t>(c.screen_installs));
  // Held beside the tables: the command line, the runtime list, the final map.
  EXPECT_EQ(boot_test::held(fw, placed).pool_outside_tables.size(), 3u);
  EXPECT_EQ(fw.bad_frees(), 0u);
}

// A blt-only mode has no frame buffer to draw into directly, so the table is offered and then
// taken back. With the size query refused the set-up ends before anything is offered.
const graphics_case GRAPHICS_CASES[] = {
    {"UsableMode", PixelBlueGreenRedReserved8BitPerColor, EFI_SUCCESS, 1, true},
    {"NoUsableMode", PixelBltOnly, EFI_SUCCESS, 1, false},
    {"SizeQueryRefused", PixelBlueGreenRedReserved8BitPerColor, EFI_DEVICE_ERROR, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Sequence, GraphicsStep, ::testing::ValuesIn(GRAPHICS_CASES),
                         [](const ::testing::TestParamInfo<graphics_case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FirmwareEntry, NoGraphicsOutputNoScreenTable) {
  ASSERT_TRUE(run().handed_over);
  const auto names = boot_test::installed_tables(fw);
  EXPECT_EQ(std::count(names.begin(), names.end(), "screen_info"), 0);
}

TEST_F(FirmwareEntry, PciBusMasteringOffOnceBeforeTheExitWhenAsked) {
  for (const char* options : {"efi=disable_early_pci_dma", ""}) {
    SCOPED_TRACE(options);
    boot_test::reset_boot_globals();
    fakefw::FakePciBus bus{fw};
    fakefw::FakePciFunction bridge{fw, 1, 0, 0, 0x0604, 0x0007};  // off bus 0
    fw.set_load_options(fakefw::utf16(options));
    // A stale key at the first exit: the retry must not run the PCI step again.
    exit.before_exit = [this](size_t n) {
      // The calls are numbered from 0 across both boots, so 0 and 2 are the first tries. Setting
      // the map again makes the key the stub just read stale and the fake refuses it; calls 1 and
      // 3 go through with a fresh key.
      if (n % 2 == 0) fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, RT},
                                         {EfiConventionalMemory, 0x80000000, 0, 0x10000, 0}});
      // Success here means no scripted refusal; the fake still checks the key itself.
      return EFI_SUCCESS;
    };
    ASSERT_TRUE(run().handed_over) << console();
    EXPECT_EQ(exit.exit_calls().size() % 2, 0u) << "each boot exits on its second try";
    // The bus is new in each pass. One disconnect after two exit attempts shows that the retry
    // skipped the PCI step; without the option there is none.
    EXPECT_EQ(bus.disconnects().size(), options[0] != '\0' ? 1u : 0u);
    fw.boot_services().FreePages(handover.r0 - 0x5000, 0x2000);
  }
}

// --- the device-tree file and the initial RAM disk ------------------------------

class Inputs : public FirmwareEntry {
 protected:
  // The image appears to have been loaded from this volume, which is where the stub looks for a
  // file named in the load options.
  Inputs() { fw.loaded_image().DeviceHandle = volume.handle(); }
  // The file the load options name, as a tree with a model of its own.
  void offer_dtb() {
    // The tree has a reservation and no "/chosen", so a test can see the first dropped and the
    // second added.
    std::vector<uint8_t> tree = boot_test::make_tree({{0x90000000, 0x1000}}, {}, false);
    volume.add_file(u"board.dtb", tree);
  }
  // Secure Boot on, or its state not readable.
  void secure_boot(bool readable) {
    if (readable) {
      // Attributes 6 are boot-service access (2) and runtime access (4); the one data byte, 1,
      // says that Secure Boot is on.
      variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    } else {
      // An error other than "not found": the state is unknown, and the stub has to treat that like
      // Secure Boot being on.
      variables.fail(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
    }
  }
  fakefw::FakeVolume volume{fw};
};

TEST_F(Inputs, DtbFileIsTheTreeInUse) {
  offer_dtb();
  fw.set_load_options(fakefw::utf16("dtb=board.dtb console=ttyAMA0"));
  ASSERT_TRUE(run().handed_over) << console();
  EXPECT_TRUE(printed("EFI stub: Using DTB from command line\n"));
  TreeView t(new_tree());
  EXPECT_EQ(t.str("/", "model"), std::string("test board", 11));
  EXPECT_EQ(t.reservations(), 0);
  // The command line is passed on whole, including the "dtb=" word that the stub used itself: 29
  // characters and the NUL.
  EXPECT_EQ(t.str("/chosen", "bootargs"), std::string("dtb=board.dtb console=ttyAMA0", 30));
  // Kept: the file's pages and the new tree's.
  EXPECT_EQ(boot_test::held(fw, placed).pages.size(), 2u);
}

TEST_F(Inputs, DtbFileThatCannotBeLoadedEndsTheBoot) {
  fw.set_load_options(fakefw::utf16("dtb=missing.dtb"));
  const outcome o = run();
  ASSERT_FALSE(o.handed_over);
  // A file that was asked for and cannot be read is fatal; the boot does not fall back to the
  // empty tree.
  EXPECT_EQ(o.status, EFI_NOT_FOUND);
  EXPECT_TRUE(printed("EFI stub: ERROR: Failed to load device tree!\n")) << console();
  // The reservation table is made later in the sequence, so only the processor state's table is
  // there to stay.
  EXPECT_EQ(boot_test::installed_tables(fw), (std::vector<std::string>{"cpu_state"}));
  const auto held = boot_test::held(fw, placed);
  EXPECT_TRUE(held.pool_outside_tables.empty());
  EXPECT_TRUE(held.pages.empty());
  EXPECT_TRUE(held.placed.empty());
  EXPECT_EQ(fw.bad_frees() + placed.bad_frees(), 0u);
}

TEST_F(Inputs, DtbOptionIgnoredUnlessSecureBootIsKnownOff) {
  struct Row {
    const char* options;
    bool readable;
    bool ignored_message;
  };
  // The message depends on the text "dtb=" occurring anywhere in the line, which is why "xdtb=1"
  // brings it up too. An unreadable state gives the same result as Secure Boot on, and a line
  // without the text stays silent in both.
  const Row rows[] = {
      {"dtb=board.dtb", true, true},   {"xdtb=1", true, true},
      {"console=ttyAMA0", true, false}, {"dtb=board.dtb", false, true},
      {"root=/dev/vda", false, false},
  };
  offer_dtb();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    boot_test::reset_boot_globals();
    fw.clear_console();
    secure_boot(row.readable);
    fw.set_load_options(fakefw::utf16(row.options));
    // The volume counts openings over all rows, so the row compares before and after.
    const size_t opens = volume.volume_opens();
    ASSERT_TRUE(run().handed_over) << console();
    EXPECT_EQ(volume.volume_opens(), opens) << "no file is read";
    EXPECT_EQ(printed("EFI stub: ERROR: Ignoring DTB from command line.\n"), row.ignored_message);
    EXPECT_TRUE(printed(EMPTY_DTB));
    fw.boot_services().FreePages(handover.r0 - 0x5000, 0x2000);
  }
}

TEST_F(Inputs, InitialRamDiskBelowTheCeiling) {
  // Kernel memory high enough that the window above the image would wrap:
  // the ceiling is the top of the 32-bit space.
  fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, RT},
                     {EfiConventionalMemory, 0xe0000000, 0, 0x10000, 0}});
  // 0x3000 bytes are three pages, a count by which the request can be found among the others
  // below.
  std::vector<uint8_t> initrd(0x3000, 0x5a);
  fakefw::FakeLoadFile2 provider{fw, initrd};
  ASSERT_TRUE(run().handed_over) << console();
  EXPECT_EQ(handover.r0, 0xe0008000u);
  EXPECT_TRUE(printed("EFI stub: Loaded initrd from TALVO_EFI_INITRD_MEDIA_GUID device path\n"));
  bool ceiling_seen = false;
  for (const auto& c : fw.allocate_pages_calls()) {
    // Only requests with an upper limit and exactly three pages are looked at, which leaves out
    // the new tree's 512.
    if (c.type == AllocateMaxAddress && c.pages == 3) ceiling_seen = c.address_in == 0xffffffffu;
  }
  EXPECT_TRUE(ceiling_seen) << "the initrd's pages were asked for below 0xffffffff";
  TreeView t(new_tree());
  const uint64_t start = t.u64("/chosen", "talvo,initrd-start");
  EXPECT_NE(start, 0u);
  // The end bound is the first byte after the data, start plus size, not its last byte.
  EXPECT_EQ(t.u64("/chosen", "talvo,initrd-end"), start + 0x3000);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(start)), initrd.data(), 0x3000), 0);
}

TEST_F(Inputs, InitialRamDiskFailureOrNoinitrdBootsWithout) {
  for (const char* options : {"noinitrd", ""}) {
    SCOPED_TRACE(options);
    boot_test::reset_boot_globals();
    fw.clear_console();
    fakefw::FakeLoadFile2 provider{fw, std::vector<uint8_t>(0x1000, 1)};
    // A provider answers a size query with EFI_BUFFER_TOO_SMALL and the size. Success without data
    // gives the stub no size to allocate for, so it reports the failure and boots on without a RAM
    // disk.
    provider.size_query_status = EFI_SUCCESS;  // a provider that never says how large
    fw.set_load_options(fakefw::utf16(options));
    ASSERT_TRUE(run().handed_over) << console();
    EXPECT_EQ(printed("EFI stub: ERROR: Failed to load initrd!\n"), options[0] == '\0') << console();
    if (options[0] != '\0') {
      // With "noinitrd" the provider is not even asked, so the same broken provider produces no
      // error.
      EXPECT_TRUE(provider.calls().empty());
    }
    EXPECT_FALSE(TreeView(new_tree()).has("/chosen", "talvo,initrd-start"));
    fw.boot_services().FreePages(handover.r0 - 0x5000, 0x2000);
  }
}

// What the RAM disk's provider delivers, and what it announced before (the
// delivery's size when unset).
struct ram_disk_delivery {
  const char* name;
  size_t delivered;
  // When set, this is what the size query answers, and so what the stub allocates pages for,
  // whatever arrives afterwards.
  std::optional<UINTN> announced;
};

void PrintTo(const ram_disk_delivery& d, std::ostream* os) { *os << d.name; }

class FatalExit : public Inputs, public ::testing::WithParamInterface<ram_disk_delivery> {};

// However much of what it announced the provider delivered, the RAM disk's
// pages go back whole.
TEST_P(FatalExit, FreesTheFileAndTheWholeRamDiskOnce) {
  fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, RT},
                     {EfiConventionalMemory, 0xe0000000, 0, 0x10000, 0}});
  offer_dtb();
  fakefw::FakeLoadFile2 provider{fw, std::vector<uint8_t>(GetParam().delivered, 7)};
  // An unset value leaves the provider to announce what it really holds.
  provider.size_query_answer = GetParam().announced;
  fw.set_load_options(fakefw::utf16("dtb=board.dtb"));
  exit.before_exit = [](size_t) { return EFI_DEVICE_ERROR; };
  const outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("EFI stub: Using DTB from command line\n"));
  EXPECT_TRUE(printed("EFI stub: Loaded initrd from TALVO_EFI_INITRD_MEDIA_GUID device path\n"));
  // Blocks still live plus blocks freed must be three, so a block that was neither taken nor freed
  // cannot make the emptiness check below pass by accident.
  EXPECT_EQ(fw.live_page_ranges().size() + fw.free_pages_calls().size(), 3u)
      << "three page blocks were taken: file, RAM disk, new tree";
  const auto held = boot_test::held(fw, placed);
  EXPECT_TRUE(held.pages.empty()) << "file, RAM disk and new tree all given back";
  EXPECT_TRUE(held.placed.empty());
  EXPECT_EQ(held.pool_outside_tables.size(), 1u) << "only the final map";
  EXPECT_EQ(fw.bad_frees() + placed.bad_frees(), 0u) << "each freed once";
  EXPECT_EQ(boot_test::installed_tables(fw), (std::vector<std::string>{"cpu_state", "memreserve"}));
}

// 0x8000 bytes are eight pages. Freeing by the delivered size would give back one of them in the
// second case and none in the third, leaving a range that the test finds.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FatalExit,
    ::testing::Values(ram_disk_delivery{"AllItAnnounced", 0x2000, std::nullopt},
                      ram_disk_delivery{"OnePageOfEight", 0x1000, 0x8000},
                      ram_disk_delivery{"NothingOfEight", 0, 0x8000}),
    [](const ::testing::TestParamInfo<ram_disk_delivery>& info) { return std::string(info.param.name); });

// --- the level of every message -------------------------------------------------

// One boot on a fresh firmware, with the given words before the scenario's
// load options and the log level they start from; its console output.  The script may return what has to live
// as long as the boot (a provider, a tree).
struct boot_env {
  fakefw::FakeFirmware& fw;
  fakefw::ExitServices& exit;
  fakefw::FakeVariables& variables;
  fakefw::FakeVolume& volume;
  // Held by value, so a script replaces the handle by assigning to it; boot_console reads it again
  // after the script has run.
  EFI_HANDLE image;  // the handle the image is started with
};
struct level_case {
  const char* name;
  const char* options;
  // Returns an owner for objects the firmware points to but does not own, or null when there are
  // none. The type is erased so that trees and providers fit one signature.
  std::function<std::shared_ptr<void>(boot_env&)> script;
  // Says whether the run gets past placement, not whether it boots: a missing DTB file is still
  // true because the file is read later.
  bool placed;  // the kernel placement succeeds
};

void PrintTo(const level_case& c, std::ostream* os) { *os << c.name; }

// Builds a firmware of its own because one test compares four boots of the same scenario, which
// must not share tables, allocations or console output.
std::string boot_console(const level_case& c, const std::string& words,
                         int32_t level = LOG_LEVEL_DEFAULT) {
  boot_test::reset_boot_globals();
  // Set after the reset, which puts the stub's flags back to their starting values and would undo
  // it.
  log_level = level;
  fakefw::FakeFirmware fw;
  fakefw::PlacedPages placed{fw};
  fakefw::ExitServices exit{fw};
  fakefw::FakeVariables variables{fw};
  fakefw::FakeVolume volume{fw};
  fw.loaded_image().DeviceHandle = volume.handle();
  fw.set_memory_map({{EfiRuntimeServicesCode, 0x40000000, 0, 16, RT},
                     {EfiConventionalMemory, 0x80000000, 0, 0x10000, 0}});
  // Scripts of the previous boot are disarmed before the new one's script may arm them again, and
  // the saved pointers are renewed because the last firmware is gone.
  pool_fail = {};
  refused_table = nullptr;
  next_allocate_pool = fw.boot_services().AllocatePool;
  fw.boot_services().AllocatePool = scripted_allocate_pool;
  next_install = fw.boot_services().InstallConfigurationTable;
  fw.boot_services().InstallConfigurationTable = scripted_install;
  boot_env env{fw, exit, variables, volume, fw.image_handle()};
  // Kept in a local until the function returns, so what the script created outlives the boot that
  // uses it.
  const std::shared_ptr<void> kept = c.script(env);
  fw.set_load_options(fakefw::utf16((words + c.options).c_str()));
  // A hand-over and a fatal return are equally good here, since only the console is compared; the
  // returned status is dropped.
  try {
    firmware_entry(env.image, fw.system_table());
  } catch (const boot_test::handed_over&) {
  }
  std::string out;
  for (char16_t u : fw.console_output()) {
    if (u != u'\r') out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  }
  return out;
}

// The lines of text that contain needle, or (keep false) the others.
std::string lines_with(const std::string& text, const std::string& needle, bool keep) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if ((line.find(needle) != std::string::npos) == keep) out += line;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

class MessageLevels : public ::testing::TestWithParam<level_case> {};

// "quiet" leaves the entry line (printed before the options are read) and
// exactly the errors; a level of 5 (set, not an option) shows the errors and
// warnings but no information; "efi=debug" adds exactly the debug lines.  So
// every message whose text says ERROR is an error, the others (none says
// WARNING) are information, and only the DEBUG texts are debug output.
TEST_P(MessageLevels, EachMessageHasTheLevelItsTextSays) {
  const level_case& c = GetParam();
  const std::string normal = boot_console(c, "");
  const std::string quiet = boot_console(c, "quiet ");
  const std::string debug = boot_console(c, "efi=debug ");
  const std::string warnings = boot_console(c, "", 5);
  // A search limited to position 0, that is, a test that the output starts with the entry line.
  ASSERT_EQ(normal.rfind(ENTRY, 0), 0u) << normal;
  EXPECT_EQ(quiet, ENTRY + lines_with(normal, "EFI stub: ERROR: ", true));
  // The entry line is missing from this expectation, unlike for "quiet": the level is in force
  // from the start, and the line is information.
  EXPECT_EQ(warnings, lines_with(normal, "EFI stub: ERROR: ", true));
  EXPECT_EQ(lines_with(normal, "EFI stub: DEBUG: ", true), "");
  // Taking the debug lines out must give the normal output exactly, so the option neither hides
  // nor changes other messages.
  EXPECT_EQ(lines_with(debug, "EFI stub: DEBUG: ", false), normal);
  // The placement step writes this debug line when it succeeds, so its presence also checks the
  // case's own placed value.
  EXPECT_EQ(lines_with(debug, "EFI stub: DEBUG: image addr", true).empty(), !c.placed) << debug;
}

// For cases that need no object kept alive; scripts also call it as their return value.
std::shared_ptr<void> nothing(boot_env&) { return nullptr; }

// Between them the scenarios bring up the messages of the fatal, the tolerated and the ordinary
// paths. Each script is run four times, once per boot, so it has to set its condition anew and
// must not count on an earlier call.
const level_case LEVEL_CASES[] = {
    {"PlainBoot", "", nothing, true},
    {"AnnouncedBaseAndTheFirmwaresTree", "",
     [](boot_env& e) {
       // Free memory starts at 0x80004000 instead of 0x80000000, and there is no runtime region in
       // this map.
       e.fw.set_memory_map({{EfiConventionalMemory, 0x80004000, 0, 0x10000, 0}});
       // The table refers to the vector's bytes, so the vector is returned as the object to keep
       // until the boot is over.
       auto tree = std::make_shared<std::vector<uint8_t>>(boot_test::make_tree({}, {}, true));
       e.fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree->data());
       return std::shared_ptr<void>(tree);
     },
     true},
    {"BadFirmwareTree", "",
     [](boot_env& e) {
       auto bad = std::make_shared<std::vector<uint8_t>>(64, 0);
       e.fw.add_configuration_table(EFI_DTB_TABLE_GUID, bad->data());
       return std::shared_ptr<void>(bad);
     },
     true},
    {"DtbFile", "dtb=board.dtb",
     [](boot_env& e) {
       e.volume.add_file(u"board.dtb", boot_test::make_tree({}, {}, false));
       return nothing(e);
     },
     true},
    {"DtbIgnoredUnderSecureBoot", "dtb=board.dtb",
     [](boot_env& e) {
       e.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
       return nothing(e);
     },
     true},
    {"RamDiskFails", "",
     [](boot_env& e) {
       auto provider = std::make_shared<fakefw::FakeLoadFile2>(e.fw, std::vector<uint8_t>(0x1000, 1));
       provider->size_query_status = EFI_SUCCESS;
       return std::shared_ptr<void>(provider);
     },
     true},
    {"MemreserveNotAllocated", "",
     [](boot_env& e) {
       pool_fail = {16, 1, 0, true};
       return nothing(e);
     },
     true},
    {"MemreserveNotInstalled", "",
     [](boot_env& e) {
       refused_table = &TALVO_EFI_MEMRESERVE_TABLE_GUID;
       return nothing(e);
     },
     true},
    {"ProcessorRefused", "",
     [](boot_env& e) {
       host_cpu.id_mmfr0 = 0x10101104;
       return nothing(e);
     },
     false},
    {"ProcessorStateNotAllocated", "",
     [](boot_env& e) {
       // Request 0 is the processor-state block, the first pool request of the boot.
       e.fw.fail_pool_allocation(0);
       return nothing(e);
     },
     false},
    {"ProcessorStateNotInstalled", "",
     [](boot_env& e) {
       refused_table = &TALVO_EFI_CPU_STATE_TABLE_GUID;
       return nothing(e);
     },
     false},
    {"NoLoadedImage", "",
     [](boot_env& e) {
       e.image = &other_handle;
       return nothing(e);
     },
     false},
    {"NoCommandLine", "",
     [](boot_env& e) {
       e.fw.fail_pool_allocation(1);
       return nothing(e);
     },
     false},
    {"OptionsNotParsed", "",
     [](boot_env& e) {
       e.fw.fail_pool_allocation(2);
       return nothing(e);
     },
     false},
    {"NoRoomForTheKernel", "",
     [](boot_env& e) {
       e.fw.set_memory_map({{EfiConventionalMemory, 0x80000000, 0, 0x2100, 0}});
       return nothing(e);
     },
     false},
    {"DtbFileMissing", "dtb=missing.dtb", nothing, true},
    {"DtbFileNotATree", "dtb=junk.dtb",
     [](boot_env& e) {
       // The file is found and read, but its bytes are no device tree, so the error arises later
       // than for a missing file, when the new tree is built.
       e.volume.add_file(u"junk.dtb", std::vector<uint8_t>(64, 0x5a));
       return nothing(e);
     },
     true},
    {"DtbFileTruncated", "dtb=short.dtb",
     [](boot_env& e) {
       std::vector<uint8_t> tree = boot_test::make_tree({}, {}, true);
       // The header still states the old length, 8 bytes more than the file now has, which the
       // length check reports as truncated.
       tree.resize(tree.size() - 8);
       e.volume.add_file(u"short.dtb", tree);
       return nothing(e);
     },
     true},
    {"NoPagesForTheNewTree", "",
     [](boot_env& e) {
       e.fw.allocate_pages_status = EFI_OUT_OF_RESOURCES;
       return nothing(e);
     },
     true},
    {"NoMemoryMap", "",
     [](boot_env& e) {
       // The second request of 1280 bytes is the exit's map buffer; the first of that size has to
       // succeed for the boot to get there.
       pool_fail = {1280, 1, 0, true};
       return nothing(e);
     },
     true},
    {"ExitRefused", "",
     [](boot_env& e) {
       e.exit.before_exit = [](size_t) { return EFI_DEVICE_ERROR; };
       return nothing(e);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Sequence, MessageLevels, ::testing::ValuesIn(LEVEL_CASES),
                         [](const ::testing::TestParamInfo<level_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(InitrdCeiling, WindowAboveTheImageOrTheTopOfMemory) {
  struct Row {
    uint32_t image, ceiling;
  };
  // The image address is rounded down to 4 MiB and 0x20000000 is added: 0x803fffff gives
  // 0x80000000 and then 0xa0000000, while 0x80408000 gives 0xa0400000. 0xdfc08000 is in the last 4
  // MiB step that still fits, at 0xffc00000; from 0xe0000000 on the sum would be 0x100000000 or
  // more, so the result is held at 0xffffffff.
  const Row rows[] = {
      {0x80008000, 0xa0000000}, {0x803fffff, 0xa0000000}, {0x80408000, 0xa0400000},
      {0x00008000, 0x20000000}, {0xdfc08000, 0xffc00000},
      // Where the window would pass the top of the 32-bit space.
      {0xe0008000, 0xffffffff}, {0xe0408000, 0xffffffff}, {0xffe08000, 0xffffffff},
  };
  for (const Row& row : rows) EXPECT_EQ(initrd_ceiling(row.image), row.ceiling) << std::hex << row.image;
}

}  // namespace
