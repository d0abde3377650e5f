// EFI test application: runs the stub-support routines under real UEFI
// firmware and reports what it sees through the console, one line per
// check, for the system test to judge.  It ends by shutting the machine
// down.
#include <stdint.h>

#include "startup/startup.h"
#include "stub/support/cmdline.h"
#include "stub/support/config_table.h"
#include "stub/support/console.h"
#include "stub/support/graphics_request.h"
#include "stub/support/key_wait.h"
#include "stub/support/memory.h"
#include "stub/support/options.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi.h"

using namespace stub;

namespace {

// Not a GUID that any firmware registers.
constexpr EFI_GUID MADE_UP_GUID = {
    0x0badf00d, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

// Raised only by check() and printed on the last line of the run.
int failures = 0;

// Reports and carries on: a failed check does not end the test, so a caller that needs the checked
// value has to test it again and return.
void check(bool ok, const char* what) {
  if (!ok) ++failures;
  console_print("EFIAPP %s: %s\n", ok ? "PASS" : "FAIL", what);
}

// The generic timer's virtual count and its frequency.
uint64_t read_counter() {
  // The isb keeps the processor from reading the counter ahead of earlier instructions, and the
  // single mrrc fetches both halves at once, so no carry can fall between them.
  uint32_t low, high;
  asm volatile("isb\n\tmrrc p15, 1, %0, %1, c14" : "=r"(low), "=r"(high));
  return (static_cast<uint64_t>(high) << 32) | low;
}

uint32_t counter_frequency() {
  uint32_t frequency;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(frequency));
  return frequency;
}

// Reads byte by byte, so p needs no alignment and the processor's byte order does not matter: d0
// 0d fe ed gives 0xd00dfeed.
uint32_t be32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// Has to run before test_options, which can change log_level: the two level-tagged lines here show
// the filtering before any option is parsed.
void test_console() {
  console_print("EFIAPP plain %s %d %u %x %lld %ls\n", "text", -7, 42u, 0xbeefu, -1234567890123ll,
                u"utf16");
  console_print(MSG_INFO "EFIAPP info at level 7\n");
  console_print(MSG_DEBUG "DEBUG: EFIAPP hidden at level 7\n");
  char line[301];
  // The repeating alphabet shows where an output stopped: all 300 characters end in 'n', since 299
  // % 26 is 13. The same text goes out directly and then through "%s", so the two paths can be
  // compared.
  for (int i = 0; i < 300; ++i) line[i] = static_cast<char>('a' + i % 26);
  line[300] = 0;
  console_print("EFIAPP long ");
  console_write_utf8(line);
  console_write_utf8("\n");
  console_print("EFIAPP cut %s\n", line);
}

// Returns a pool buffer that the caller must release with FreePool, or nullptr when the image
// protocol or the command line could not be had.
char* test_command_line(EFI_HANDLE image_handle) {
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  EFI_STATUS status = boot_services()->HandleProtocol(
      image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&image));
  check(status == EFI_SUCCESS && image != nullptr, "loaded image protocol");
  if (image == nullptr) return nullptr;
  uint32_t size = 0;
  char* cmdline = get_command_line(image, &size);
  check(cmdline != nullptr, "command line allocated");
  if (cmdline == nullptr) return nullptr;
  console_print("EFIAPP cmdline=[%s] size=%u options_bytes=%u\n", cmdline, size,
                image->LoadOptionsSize);
  return cmdline;
}

// Only the parser's status is checked here. The resulting globals are printed instead, because the
// right values depend on the command line the application was started with.
void test_options(const char* cmdline) {
  check(parse_stub_options(cmdline) == EFI_SUCCESS, "options parsed");
  console_print("EFIAPP options log_level=%d noinitrd=%u novamap=%u pci_dma=%u\n", log_level,
                opt_no_initrd, opt_no_virtual_map, opt_disable_pci_dma);
  console_print("EFIAPP graphics kind=%u width=%u height=%u format=%d depth=%u\n",
                graphics_request.kind, graphics_request.width, graphics_request.height,
                graphics_request.pixel_format, graphics_request.depth);
  console_print(MSG_DEBUG "DEBUG: EFIAPP shown at level %d\n", log_level);
}

void test_memory_map() {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, key = 0, buff_size = 0;
  UINT32 desc_ver = 0;
  // The record holds the addresses of the locals above, so read_memory_map fills those locals
  // through it.
  memory_map_record record = {&map, &map_size, &desc_size, &desc_ver, &key, &buff_size};
  EFI_STATUS status = read_memory_map(record);
  check(status == EFI_SUCCESS, "memory map read");
  if (status != EFI_SUCCESS) return;
  const uint32_t entries = map_size / desc_size;
  // Whole descriptors that still fit behind the map: with 48-byte descriptors, a 4800-byte map in
  // a 5184-byte buffer has 100 entries and 8 spare.
  const uint32_t spare = (buff_size - map_size) / desc_size;
  uint32_t conventional_mib = 0;
  bool in_ram = false;
  for (uint32_t i = 0; i < entries; ++i) {
    // Steps by the firmware's desc_size in bytes, because descriptors may be larger than the
    // struct; indexing map[i] would then drift off the entries.
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(
        reinterpret_cast<const uint8_t*>(map) + i * desc_size);
    if (d->Type == EfiConventionalMemory) {
      // There are 256 pages of 4 KiB to a MiB. Each region rounds down on its own, so one of 300
      // pages adds 1.
      conventional_mib += static_cast<uint32_t>(d->NumberOfPages >> 8);
      if (d->PhysicalStart >= 0x40000000 && d->PhysicalStart < 0x80000000) in_ram = true;
    }
  }
  console_print("EFIAPP memory map entries=%u desc_size=%u version=%u spare=%u key=%u\n", entries,
                desc_size, desc_ver, spare, key);
  check(desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map_size % desc_size == 0,
        "descriptor stride");
  // Allocations made after the map was read can split regions and add entries, which need this
  // room.
  check(spare >= MEMORY_MAP_SLACK_SLOTS, "memory map slack slots");
  check(entries > 2 && in_ram && conventional_mib > 64, "conventional memory in RAM");
  check(desc_ver == 1, "descriptor version 1");
  boot_services()->FreePool(map);
}

void test_pages() {
  struct Request {
    uint32_t size;
    uint32_t max;
  };
  // The sizes cover rounding up (0x3001 takes four pages), a limit inside a page (below 0x40FFFFFE
  // the last usable byte is 0x40FFEFFF), and a single page under the highest 32-bit limit.
  const Request requests[] = {{0x3001, 0x5FFFFFFF}, {0x200000, 0x40FFFFFE}, {1, 0xFFFFFFFF}};
  for (const Request& r : requests) {
    uint32_t addr = 0;
    EFI_STATUS status = allocate_pages_below(r.size, &addr, r.max);
    // The last byte rather than the end, so that a page at 0xFFFFF000 gives 0xFFFFFFFF and not a
    // wrapped 0.
    const uint32_t last = addr + ((r.size + 0xFFF) & ~0xFFFu) - 1;
    console_print("EFIAPP pages size=0x%x max=0x%x status=0x%x addr=0x%x last=0x%x\n", r.size,
                  r.max, status, addr, last);
    check(status == EFI_SUCCESS && addr % EFI_PAGE_SIZE == 0 && addr >= 0x40000000 &&
              last <= r.max,
          "pages below the limit");
    if (status == EFI_SUCCESS) free_pages(r.size, addr);
  }
  // No RAM lies below 16 MiB on this machine: the firmware's refusal comes
  // back unchanged and the address is not written.
  uint32_t addr = 0x12345678;
  EFI_STATUS status = allocate_pages_below(0x1000, &addr, 0x00FFFFFF);
  console_print("EFIAPP pages below 16M status=0x%x\n", status);
  check((status == EFI_NOT_FOUND || status == EFI_OUT_OF_RESOURCES) && addr == 0x12345678,
        "no pages below RAM");
  // The lowest page ends at 0xFFF, so no whole page fits under 0xFFE. The address still holds the
  // marker, which the refusal before this one had to leave alone.
  status = allocate_pages_below(0x1000, &addr, 0xFFE);
  check(status == EFI_NOT_FOUND && addr == 0x12345678, "no page below 0xFFF");
}

void test_configuration_tables() {
  const void* dtb = get_configuration_table(EFI_DTB_TABLE_GUID);
  check(dtb != nullptr, "device-tree table found");
  if (dtb != nullptr) {
    // The device-tree header is big-endian, with the total size in its second word.
    console_print("EFIAPP dtb magic=0x%x totalsize=%u\n", be32(dtb),
                  be32(static_cast<const uint8_t*>(dtb) + 4));
    check(be32(dtb) == 0xd00dfeed, "device-tree magic");
  }
  check(get_configuration_table(MADE_UP_GUID) == nullptr, "made-up GUID not found");
}

void test_key_wait() {
  const uint32_t frequency = counter_frequency();
  // Marker values, which show afterwards whether the wait wrote to the record.
  EFI_INPUT_KEY key = {0x1111, 0x2222};
  const uint64_t start = read_counter();
  // The time is in microseconds, so this asks for 500 ms. A key pressed meanwhile fails the test.
  EFI_STATUS status = wait_for_key_or_timeout(500000, &key);
  const uint64_t ticks = read_counter() - start;
  // In milliseconds, with 32-bit division only (the count covers over a
  // minute in 32 bits at the usual 62.5 MHz).
  const uint32_t ticks32 = ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
  // At 62.5 MHz this is 62500, and 31250000 ticks come out as 500 ms. The fallback of 1 keeps a
  // frequency below 1000 from dividing by zero.
  const uint32_t ticks_per_ms = frequency / 1000 != 0 ? frequency / 1000 : 1;
  const uint32_t elapsed_ms = ticks32 / ticks_per_ms;
  console_print("EFIAPP key wait status=0x%x elapsed_ms=%u frequency=%u\n", status, elapsed_ms,
                frequency);
  check(status == EFI_TIMEOUT, "key wait timed out");
  check(key.ScanCode == 0x1111 && key.UnicodeChar == 0x2222, "key record untouched");
  check(elapsed_ms >= 400 && elapsed_ms <= 5000, "timer armed with the time asked for");
}

}  // namespace

// The division helpers of lib/ end here on a zero divisor; in the image the
// start-up's halt routine takes that role.
extern "C" void halt_on_division_by_zero() {
  // Reads system_table, so the entry point has to set that before anything divides. The loop keeps
  // control here should the reset return, as the caller has no quotient to go on with.
  console_print("EFIAPP FAIL: division by zero\n");
  system_table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_ABORTED, 0, nullptr);
  for (;;) {
  }
}

// Stores the table before the first test, then runs the tests in order. Without a command line the
// options test is skipped and the rest still run.
extern "C" EFI_STATUS efi_app_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
  system_table = table;
  console_print("EFIAPP start\n");
  test_console();
  char* cmdline = test_command_line(image_handle);
  if (cmdline != nullptr) {
    test_options(cmdline);
    boot_services()->FreePool(cmdline);
  }
  test_memory_map();
  test_pages();
  test_configuration_tables();
  test_key_wait();
  console_print("EFIAPP done failures=%d\n", failures);
  // Normally does not return; the status below serves only if it does.
  table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
