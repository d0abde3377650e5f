// The firmware-path test kernel: carried by the image in place of the real
// kernel and entered by the start-up after the UEFI stub has exited boot
// services.  It checks what the firmware path hands a kernel (registers,
// processor state, the device tree and its "/chosen" properties, the memory
// map they locate, the runtime map, the configuration tables) and reports
// one "TALVO-FW-KERNEL key=value" line per fact over ARM semihosting, then
// ends QEMU.
//
// A value is either a fact that only the test knows how to judge (the mode,
// the command line, the tables it expects) or a verdict the kernel can give
// on its own: "ok", or "bad" followed by what it saw.  The last line is
// "TALVO-FW-KERNEL end bad=N" with the number of "bad" verdicts; QEMU's exit
// status is 0 when that number is 0 and 1 otherwise.
//
// With the word "fwkernel.hold" on its command line the kernel does not end
// QEMU after its last line but waits in a loop, so that the test can read
// guest memory through QEMU's monitor first.
//
// A new fact is one more line (report_hex, report_word or verdict with its
// key), and the configuration tables the kernel knows by GUID are one table
// below.  The checks of one topic live in a file of their own, which reaches
// the report writers through fw_report.h (screen.cpp: the screen-information
// table and the bars drawn from it) or, with the memory-map look-up, through
// fw_kernel.h (platform.cpp: the random seed, the TPM event log, PCI bus
// mastering).
#include <libfdt.h>
#include <stdint.h>

#include "lib/lib.h"
#include "tests/fw-kernel/fw_report.h"
#include "tests/fw-kernel/screen.h"
#include "startup/layout.h"
#include "stub/boot/firmware_entry.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/uefi.h"
#include "stub/support/uefi/tcg2.h"
#include "tests/fw-kernel/fw_kernel.h"

// Named, so that the other check files reach the report writers.
namespace fwk {

// The registers and state at entry, recorded by fw_kernel_start.S.
struct entry_record {
  uint32_t r0, r1, r2, cpsr, sctlr, hsctlr, entry, hvbar;
};

constexpr uint32_t MODE_MASK = 0x1f;
constexpr uint32_t MODE_HYP = 0x1a;
constexpr uint32_t SCTLR_M = 1u << 0;
constexpr uint32_t SCTLR_C = 1u << 2;
constexpr uint32_t PAGE = 0x1000;
constexpr uint32_t NEW_TREE_LIMIT = 0x200000;
constexpr uint32_t INITRD_CEILING_ALIGNMENT_MASK = 0x3fffff;
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;
constexpr uint64_t EFI_MEMORY_RUNTIME = 1ull << 63;

}  // namespace fwk

// ---------------------------------------------------------------- output

// The line writers are shared with the checks in the kernel's other files
// (fw_report.h).
namespace fw_report {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUNTIME_ERROR = 0x20023;

uint32_t semihost(uint32_t op, uint32_t arg) {
  register uint32_t r0 asm("r0") = op;
  register uint32_t r1 asm("r1") = arg;
  asm volatile("svc #0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

char line[512];
uint32_t line_len;
uint32_t bad_count;
bool hold_at_end;

void put_char(char c) {
  if (line_len + 2 < sizeof(line)) line[line_len++] = c;
}

void put_str(const char* s) {
  while (*s) put_char(*s++);
}

void put_hex(uint64_t v) {
  put_str("0x");
  int shift = 60;
  while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

void put_dec(uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) put_char(digits[--n]);
}

void begin(const char* key, const char* suffix) {
  line_len = 0;
  put_str("TALVO-FW-KERNEL ");
  put_str(key);
  put_str(suffix);
  put_char('=');
}

void end_line() {
  line[line_len++] = '\n';
  line[line_len] = 0;
  semihost(SYS_WRITE0, reinterpret_cast<uint32_t>(line));
}

void report_hex(const char* key, uint64_t value) {
  begin(key);
  put_hex(value);
  end_line();
}

void report_word(const char* key, const char* value) {
  begin(key);
  put_str(value);
  end_line();
}

// A verdict: "ok", or "bad" and the detail (a short text and a number).
void verdict(const char* key, bool ok, const char* detail, uint64_t value) {
  begin(key);
  if (ok) {
    put_str("ok");
  } else {
    ++bad_count;
    put_str("bad:");
    put_str(detail);
    put_char(':');
    put_hex(value);
  }
  end_line();
}

[[noreturn]] void finish() {
  begin("end bad");
  put_dec(bad_count);
  end_line();
  while (hold_at_end) {
    asm volatile("" ::: "memory");
  }
  semihost(SYS_EXIT, bad_count == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUNTIME_ERROR);
  for (;;) {
  }
}

}  // namespace fw_report

namespace fwk {

using namespace fw_report;

// ---------------------------------------------------------------- helpers

// Device-tree words, read through libfdt's unaligned-safe readers.
uint32_t be32(const void* p) { return fdt32_ld(static_cast<const fdt32_t*>(p)); }

uint64_t be64(const void* p) { return fdt64_ld(static_cast<const fdt64_t*>(p)); }

bool all_bytes(const void* p, uint32_t n, uint8_t value) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// ---------------------------------------------------------------- the memory map

struct memory_map {
  const uint8_t* base = nullptr;
  uint32_t size = 0;
  uint32_t desc_size = 0;
  uint32_t count = 0;

  const EFI_MEMORY_DESCRIPTOR* at(uint32_t i) const {
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(base + i * desc_size);
  }
};

memory_map map;

uint64_t end_of(const EFI_MEMORY_DESCRIPTOR* d) { return d->PhysicalStart + d->NumberOfPages * PAGE; }

// Whether [start, end) is covered by EfiLoaderData descriptors (one or
// several that touch).
bool loader_data_covers(uint64_t start, uint64_t end) {
  uint64_t pos = start;
  while (pos < end) {
    bool advanced = false;
    for (uint32_t i = 0; i < map.count; ++i) {
      const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
      if (d->Type == EfiLoaderData && d->PhysicalStart <= pos && pos < end_of(d)) {
        pos = end_of(d);
        advanced = true;
      }
    }
    if (!advanced) return false;
  }
  return true;
}

uint32_t memory_type_at(uint64_t address) {
  for (uint32_t i = 0; i < map.count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
    if (d->PhysicalStart <= address && address < end_of(d)) return d->Type;
  }
  return NO_DESCRIPTOR;
}

// The runtime map as the kernel sees it: how every runtime descriptor's
// VirtualStart was set.
enum class vamap_kind { none, packed, identity, zero, mixed };

uint64_t round_up(uint64_t v, uint64_t alignment) { return ((v - 1) | (alignment - 1)) + 1; }

vamap_kind classify_runtime_map(uint32_t* runtime_count, uint64_t* first_mismatch) {
  uint64_t base = RUNTIME_VIRTUAL_BASE;
  bool packed = true, identity = true, zero = true;
  *runtime_count = 0;
  *first_mismatch = 0;
  for (uint32_t i = 0; i < map.count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
    ++*runtime_count;
    const uint64_t offset = d->PhysicalStart & 0xffff;
    const uint64_t size = d->NumberOfPages * PAGE + offset;
    const bool big = size >= 0x200000 && (d->PhysicalStart & 0x1fffff) == 0;
    base = round_up(base, big ? 0x200000 : 0x10000);
    const uint64_t want = base + offset;
    base += size;
    if (d->VirtualStart != want) {
      if (packed) *first_mismatch = d->PhysicalStart;
      packed = false;
    }
    if (d->VirtualStart != d->PhysicalStart) identity = false;
    if (d->VirtualStart != 0) zero = false;
  }
  if (*runtime_count == 0) return vamap_kind::none;
  if (packed) return vamap_kind::packed;
  if (identity) return vamap_kind::identity;
  if (zero) return vamap_kind::zero;
  return vamap_kind::mixed;
}

// A firmware pointer as the kernel must follow it with the MMU off: an
// address inside a runtime region's virtual range (where that differs from
// the physical one) is translated; anything else is taken as physical.
// *translated tells which applied.
uint32_t to_physical(uint32_t address, bool* translated) {
  for (uint32_t i = 0; i < map.count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME) || d->VirtualStart == d->PhysicalStart) continue;
    const uint64_t length = d->NumberOfPages * PAGE;
    if (d->VirtualStart <= address && address < d->VirtualStart + length) {
      if (translated) *translated = true;
      return static_cast<uint32_t>(d->PhysicalStart + (address - d->VirtualStart));
    }
  }
  if (translated) *translated = false;
  return address;
}

bool in_runtime_physical(uint32_t address) {
  for (uint32_t i = 0; i < map.count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
    if ((d->Attribute & EFI_MEMORY_RUNTIME) && d->PhysicalStart <= address && address < end_of(d))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- the checks

void check_entry(const entry_record& e) {
  report_hex("r0", e.r0);
  report_hex("r1", e.r1);
  report_hex("r2", e.r2);
  report_hex("cpsr", e.cpsr);
  report_hex("sctlr", e.sctlr);
  report_hex("hsctlr", e.hsctlr);
  report_hex("entry", e.entry);
  verdict("entry_offset", (e.entry & (KERNEL_BASE_ALIGNMENT - 1)) == KERNEL_IMAGE_OFFSET,
          "entry", e.entry);
  verdict("r0_zero", e.r0 == 0, "r0", e.r0);
  verdict("r1_firmware", e.r1 == 0xffffffff, "r1", e.r1);
  verdict("arm_state", (e.cpsr & 0x20) == 0, "cpsr", e.cpsr);
  verdict("mmu_dcache_off", (e.sctlr & (SCTLR_M | SCTLR_C)) == 0, "sctlr", e.sctlr);
  if ((e.cpsr & MODE_MASK) == MODE_HYP) {
    verdict("hyp_mmu_dcache_off", (e.hsctlr & (SCTLR_M | SCTLR_C)) == 0, "hsctlr", e.hsctlr);
    // HVBAR must still point at the image's re-entry vectors: the test
    // compares these eight words with the image's.
    report_hex("hvbar", e.hvbar);
    begin("hvbar_vectors");
    const auto* vectors = reinterpret_cast<const uint8_t*>(e.hvbar);
    for (uint32_t i = 0; e.hvbar % 32 == 0 && i < 32; ++i) {
      put_char("0123456789abcdef"[vectors[i] >> 4]);
      put_char("0123456789abcdef"[vectors[i] & 0xf]);
    }
    end_line();
  }
}

// The tree: returns it, or nullptr after reporting why it cannot be read.
const void* check_tree(const entry_record& e) {
  const void* tree = reinterpret_cast<const void*>(e.r2);
  verdict("tree_page_aligned", e.r2 % PAGE == 0 && e.r2 != 0, "r2", e.r2);
  if (e.r2 == 0 || fdt_check_header(tree) != 0) {
    verdict("tree_header", false, "r2", e.r2);
    return nullptr;
  }
  verdict("tree_header", true);
  report_hex("tree_size", fdt_totalsize(tree));
  verdict("tree_size_below_2m", fdt_totalsize(tree) < NEW_TREE_LIMIT, "size", fdt_totalsize(tree));
  report_hex("memrsv_count", static_cast<uint32_t>(fdt_num_mem_rsv(tree)));
  return tree;
}

// A "/chosen" property of an exact length, or nullptr (reported).
const uint8_t* chosen_property(const void* tree, int chosen, const char* name, int length) {
  int got = 0;
  const void* value = fdt_getprop(tree, chosen, name, &got);
  if (value == nullptr || got != length) {
    begin(name);
    ++bad_count;
    put_str(value == nullptr ? "bad:absent" : "bad:length:");
    if (value != nullptr) put_hex(static_cast<uint32_t>(got));
    end_line();
    return nullptr;
  }
  return static_cast<const uint8_t*>(value);
}

// Whether the blank-separated words of text (length bytes) include word.
bool has_word(const char* text, int length, const char* word) {
  const int n = static_cast<int>(strlen(word));
  for (int i = 0; i + n <= length; ++i) {
    const bool starts = i == 0 || text[i - 1] == ' ';
    const bool ends = i + n == length || text[i + n] == ' ' || text[i + n] == 0;
    if (starts && ends && memcmp(text + i, word, n) == 0) return true;
  }
  return false;
}

void report_bootargs(const void* tree, int chosen) {
  int length = 0;
  const char* args = static_cast<const char*>(fdt_getprop(tree, chosen, "bootargs", &length));
  hold_at_end = args != nullptr && has_word(args, length, "fwkernel.hold");
  begin("bootargs");
  if (args == nullptr) {
    put_str("absent");
  } else {
    // Hex, so that blanks and quotes in the command line survive the line
    // format; the terminating NUL is included, as the property holds it.
    for (int i = 0; i < length; ++i) {
      put_char("0123456789abcdef"[static_cast<uint8_t>(args[i]) >> 4]);
      put_char("0123456789abcdef"[static_cast<uint8_t>(args[i]) & 0xf]);
    }
  }
  end_line();
}

// The names of a node's properties, separated by ';' (which no property
// name holds; commas are common in them).  A later test looks
// for a marker property of its own device tree, or for what the stub adds.
void report_property_names(const char* key, const void* tree, int node) {
  begin(key);
  bool first = true;
  for (int p = fdt_first_property_offset(tree, node); p >= 0;
       p = fdt_next_property_offset(tree, p)) {
    const char* name = nullptr;
    if (fdt_getprop_by_offset(tree, p, &name, nullptr) == nullptr || name == nullptr) continue;
    if (!first) put_char(';');
    put_str(name);
    first = false;
  }
  end_line();
}

// Whether "/chosen" names an initial RAM disk, and its bounds: in whole
// pages that end below the ceiling the stub keeps to, 512 MiB above the
// image address (where the kernel was entered) rounded down to 4 MiB.
void report_initrd(const void* tree, int chosen, uint32_t entry) {
  int start_len = 0, end_len = 0;
  const void* start = fdt_getprop(tree, chosen, "talvo,initrd-start", &start_len);
  const void* end = fdt_getprop(tree, chosen, "talvo,initrd-end", &end_len);
  report_word("initrd", start == nullptr && end == nullptr ? "absent" : "present");
  if (start == nullptr && end == nullptr) return;
  verdict("initrd_props_64bit", start_len == 8 && end_len == 8, "length",
          static_cast<uint32_t>(start_len));
  if (start_len == 8 && end_len == 8) {
    report_hex("initrd_start", be64(start));
    report_hex("initrd_end", be64(end));
    verdict("initrd_order", be64(start) <= be64(end), "start", be64(start));
    verdict("initrd_page_aligned", be64(start) != 0 && be64(start) % PAGE == 0, "start",
            be64(start));
    const uint64_t ceiling = uint64_t{entry & ~INITRD_CEILING_ALIGNMENT_MASK} +
                             stub::INITRD_WINDOW_SIZE;
    verdict("initrd_below_ceiling", be64(end) <= ceiling, "end", be64(end));
  }
}

const EFI_SYSTEM_TABLE* check_system_table(const void* tree, int chosen) {
  const uint8_t* p = chosen_property(tree, chosen, "talvo,uefi-system-table", 8);
  if (p == nullptr) return nullptr;
  const uint64_t address = be64(p);
  report_hex("system_table", address);
  const auto* table = reinterpret_cast<const EFI_SYSTEM_TABLE*>(static_cast<uint32_t>(address));
  const bool ok = address != 0 && (address >> 32) == 0 &&
                  table->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
  verdict("system_table_signature", ok, "at", address);
  return ok ? table : nullptr;
}

bool check_memory_map_properties(const void* tree, int chosen, const entry_record& e) {
  const uint8_t* start = chosen_property(tree, chosen, "talvo,uefi-mmap-start", 8);
  const uint8_t* size = chosen_property(tree, chosen, "talvo,uefi-mmap-size", 4);
  const uint8_t* desc_size = chosen_property(tree, chosen, "talvo,uefi-mmap-desc-size", 4);
  const uint8_t* desc_ver = chosen_property(tree, chosen, "talvo,uefi-mmap-desc-ver", 4);
  if (!start || !size || !desc_size || !desc_ver) return false;
  report_hex("mmap_start", be64(start));
  report_hex("mmap_size", be32(size));
  report_hex("mmap_desc_size", be32(desc_size));
  report_hex("mmap_desc_ver", be32(desc_ver));
  const bool placeholder = all_bytes(start, 8, 0xff) || all_bytes(size, 4, 0xff) ||
                           all_bytes(desc_size, 4, 0xff) || all_bytes(desc_ver, 4, 0xff);
  verdict("mmap_no_placeholder", !placeholder);
  verdict("mmap_desc_ver_1", be32(desc_ver) == 1, "ver", be32(desc_ver));
  const uint32_t ds = be32(desc_size);
  const bool shape = ds >= sizeof(EFI_MEMORY_DESCRIPTOR) && ds % 8 == 0 && be32(size) != 0 &&
                     be32(size) % ds == 0 && (be64(start) >> 32) == 0 && be64(start) != 0;
  verdict("mmap_shape", shape, "size", be32(size));
  if (placeholder || !shape) return false;

  map.base = reinterpret_cast<const uint8_t*>(static_cast<uint32_t>(be64(start)));
  map.size = be32(size);
  map.desc_size = ds;
  map.count = map.size / ds;
  report_hex("mmap_count", map.count);

  const uint64_t reserve = e.entry - KERNEL_IMAGE_OFFSET + KERNEL_RESERVE_OFFSET;
  verdict("loader_data_reserved", loader_data_covers(reserve, reserve + KERNEL_RESERVE_SIZE),
          "reserve", reserve);
  verdict("loader_data_tree", loader_data_covers(e.r2, e.r2 + fdt_totalsize(tree)), "tree", e.r2);
  verdict("loader_data_mmap", loader_data_covers(be64(start), be64(start) + map.size), "map",
          be64(start));
  return true;
}

void check_runtime_map() {
  uint32_t count = 0;
  uint64_t mismatch = 0;
  const vamap_kind kind = classify_runtime_map(&count, &mismatch);
  report_hex("runtime_descs", count);
  switch (kind) {
    case vamap_kind::none: report_word("vamap", "none"); break;
    case vamap_kind::packed: report_word("vamap", "packed"); break;
    case vamap_kind::identity: report_word("vamap", "identity"); break;
    case vamap_kind::zero: report_word("vamap", "zero"); break;
    case vamap_kind::mixed: report_word("vamap", "mixed"); break;
  }
  if (kind != vamap_kind::packed && kind != vamap_kind::none)
    report_hex("vamap_first_unpacked", mismatch);
}

// The configuration tables the kernel looks for, by GUID; each found one is
// reported as table_<name>=<physical address>.  Names and GUIDs are held by
// value: the kernel runs away from its link address and fixes up only its
// GOT, so no data may hold an address.
struct known_table {
  char name[24];
  EFI_GUID guid;
};

const known_table KNOWN_TABLES[] = {
    {"cpu_state", TALVO_EFI_CPU_STATE_TABLE_GUID},
    {"memreserve", TALVO_EFI_MEMRESERVE_TABLE_GUID},
    {"screen_info", TALVO_EFI_SCREEN_INFO_TABLE_GUID},
    {"random_seed", TALVO_EFI_RANDOM_SEED_TABLE_GUID},
    {"tpm_event_log", TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID},
    {"dtb", EFI_DTB_TABLE_GUID},
    {"tcg2_final_events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID},
};
constexpr uint32_t KNOWN_COUNT = sizeof(KNOWN_TABLES) / sizeof(KNOWN_TABLES[0]);

void check_tables(const EFI_SYSTEM_TABLE* st, const entry_record& e) {
  bool virtual_rt = false;
  const uint32_t rt = reinterpret_cast<uint32_t>(st->RuntimeServices);
  const uint32_t rt_physical = to_physical(rt, &virtual_rt);
  report_hex("runtime_services", rt);
  report_word("runtime_services_kind", virtual_rt ? "virtual"
                                       : in_runtime_physical(rt) ? "physical"
                                                                 : "unmapped");
  verdict("runtime_services_signature",
          reinterpret_cast<const EFI_TABLE_HEADER*>(rt_physical)->Signature ==
              EFI_RUNTIME_SERVICES_SIGNATURE,
          "at", rt_physical);

  bool virtual_ct = false;
  const auto* tables = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(
      to_physical(reinterpret_cast<uint32_t>(st->ConfigurationTable), &virtual_ct));
  report_hex("config_tables", st->NumberOfTableEntries);
  report_word("config_tables_kind", virtual_ct ? "virtual" : "physical");

  const void* found[KNOWN_COUNT] = {};
  for (uint32_t i = 0; i < st->NumberOfTableEntries; ++i) {
    for (uint32_t k = 0; k < KNOWN_COUNT; ++k) {
      if (same_guid(tables[i].VendorGuid, KNOWN_TABLES[k].guid) && found[k] == nullptr)
        found[k] = reinterpret_cast<const void*>(
            to_physical(reinterpret_cast<uint32_t>(tables[i].VendorTable), nullptr));
    }
  }
  for (uint32_t k = 0; k < KNOWN_COUNT; ++k) {
    if (found[k] == nullptr) continue;
    begin("table_", KNOWN_TABLES[k].name);
    put_hex(reinterpret_cast<uint32_t>(found[k]));
    end_line();
  }

  if (const auto* words = static_cast<const uint32_t*>(found[0])) {
    report_hex("cpu_state_entry_cpsr", words[0]);
    report_hex("cpu_state_entry_control", words[1]);
    report_hex("cpu_state_exit_cpsr", words[2]);
    report_hex("cpu_state_exit_control", words[3]);
    // The stub's last state is the mode the kernel is entered in: the same
    // mode and masks outside HYP mode, HYP mode when the stub ran in it.
    const bool hyp = (words[2] & MODE_MASK) == MODE_HYP;
    const bool mode_ok = hyp ? (e.cpsr & MODE_MASK) == MODE_HYP
                             : (e.cpsr & 0x1ff) == (words[2] & 0x1ff);
    verdict("kernel_mode_as_stub_left", mode_ok, "cpsr", e.cpsr);
    verdict("cpu_state_entry_mode_is_exit_mode",
            (words[0] & MODE_MASK) == (words[2] & MODE_MASK), "entry", words[0]);
  }
  check_screen_info(found[2], map.base, map.size, map.desc_size);
  if (const void* reserve = found[1])
    verdict("memreserve_zero", all_bytes(reserve, 16, 0), "at", reinterpret_cast<uint32_t>(reserve));
  check_platform_services(reinterpret_cast<const void*>(e.r2), found[3], found[4], found[6]);
}

}  // namespace fwk

using namespace fwk;

extern "C" [[noreturn]] void fw_kernel_main(const entry_record* e) {
  check_entry(*e);
  const void* tree = check_tree(*e);
  if (tree == nullptr) finish();
  const int chosen = fdt_path_offset(tree, "/chosen");
  verdict("chosen", chosen >= 0, "offset", static_cast<uint32_t>(chosen));
  if (chosen < 0) finish();
  report_bootargs(tree, chosen);
  report_property_names("root_props", tree, 0);
  report_property_names("chosen_props", tree, chosen);
  report_initrd(tree, chosen, e->entry);
  const EFI_SYSTEM_TABLE* st = check_system_table(tree, chosen);
  const bool have_map = check_memory_map_properties(tree, chosen, *e);
  if (have_map) check_runtime_map();
  if (st != nullptr && have_map) check_tables(st, *e);
  finish();
}

// libfdt's stack protector, and the division helpers' hook (lib/).
extern "C" {
[[noreturn]] void halt_on_division_by_zero() {
  verdict("division_by_zero", false);
  finish();
}
uint32_t __stack_chk_guard = 0x5a17e3c1;
[[noreturn]] void __stack_chk_fail() {
  verdict("stack_guard", false);
  finish();
}
}
