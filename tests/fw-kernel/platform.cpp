// The platform services as a kernel finds them: the random seed table (its
// count, whether the fresh bytes are there and whether an earlier loader's
// seed follows them), the TPM event log table (walked here record by record
// with this kernel's own reading of the two log formats, and its
// final-events size held against the firmware's final-events table), and
// the bus-master bit of every PCI function, read through the PCIe
// configuration space that the device tree names.
//
// No seed byte is ever reported: the kernel judges the seed itself and
// reports its count and its verdicts only.
#include <libfdt.h>
#include <stdint.h>

#include "lib/lib.h"
#include "stub/services/pci.h"
#include "stub/services/random_seed.h"
#include "stub/services/tpm_event_log.h"
#include "stub/support/uefi.h"
#include "stub/support/uefi/tcg2.h"
#include "tests/fw-kernel/fw_kernel.h"

namespace fwk {
namespace {

using stub::random_seed_table;
using stub::RANDOM_SEED_FRESH_BYTES;
using stub::RANDOM_SEED_HEADER_SIZE;
using stub::RANDOM_SEED_MAX_INHERITED;
using stub::tpm_event_log_table;

uint32_t read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

uint16_t read16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// ---------------------------------------------------------------- the command line

// The value of the first word "prefix..." of the kernel's command line, or
// nullptr; *length: the value's length.
const char* bootarg_value(const void* tree, const char* prefix, int* length) {
  const int chosen = fdt_path_offset(tree, "/chosen");
  int size = 0;
  const char* args =
      chosen < 0 ? nullptr : static_cast<const char*>(fdt_getprop(tree, chosen, "bootargs", &size));
  const int n = static_cast<int>(strlen(prefix));
  for (int i = 0; args != nullptr && i + n <= size; ++i) {
    if ((i == 0 || args[i - 1] == ' ') && memcmp(args + i, prefix, n) == 0) {
      int end = i + n;
      while (end < size && args[end] != ' ' && args[end] != 0) ++end;
      *length = end - i - n;
      return args + i + n;
    }
  }
  return nullptr;
}

bool parse_hex(const char* text, int length, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return length > 0 && length <= 8;
}

// ---------------------------------------------------------------- the random seed

uint32_t fnv1a(const uint8_t* p, uint32_t n) {
  uint32_t h = 0x811c9dc5;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193;
  return h;
}

// "fwkernel.seed_tail=HASH": the FNV-1a hash of the seed an earlier loader
// left, which must follow the fresh bytes.
void check_random_seed(const void* tree, const void* table) {
  if (table == nullptr) return;
  const auto* seed = static_cast<const random_seed_table*>(table);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(seed) + RANDOM_SEED_HEADER_SIZE;
  report_hex("seed_count", seed->count);
  const uint32_t type = memory_type_at(reinterpret_cast<uint32_t>(table));
  verdict("seed_memory_type", type == EfiACPIReclaimMemory, "type", type);
  const bool whole = seed->count >= RANDOM_SEED_FRESH_BYTES &&
                     seed->count <= RANDOM_SEED_FRESH_BYTES + RANDOM_SEED_MAX_INHERITED;
  verdict("seed_count_bounds", whole, "count", seed->count);
  if (!whole) return;
  verdict("seed_fresh_not_zero", !all_bytes(bytes, RANDOM_SEED_FRESH_BYTES, 0), "", 0);
  int length = 0;
  const char* want_text = bootarg_value(tree, "fwkernel.seed_tail=", &length);
  if (want_text == nullptr) return;
  uint32_t want = 0;
  const bool ok = parse_hex(want_text, length, &want) &&
                  fnv1a(bytes + RANDOM_SEED_FRESH_BYTES, seed->count - RANDOM_SEED_FRESH_BYTES) == want;
  // On a mismatch only the count is shown, never a hash of the bytes.
  verdict("seed_tail", ok, "count", seed->count);
}

// ---------------------------------------------------------------- the TPM event log

// TCG_PCR_EVENT: PCR index, event type, a SHA-1 digest, the event size,
// the event data.
constexpr uint32_t EVENT1_HEADER = 32;
constexpr uint32_t EVENT1_SIZE_AT = 28;
// The log-header event data: signature, then the algorithm
// count at 24 and its (algorithm, digest size) pairs from 28.
constexpr char LOG_HEADER_SIGNATURE[16] = "Spec ID Event03";
constexpr uint32_t LOG_HEADER_COUNT_AT = 24;
constexpr uint32_t LOG_HEADER_PAIRS_AT = 28;
constexpr uint32_t MAX_ALGORITHMS = 8;

// The digest sizes a crypto-agile log's first entry lists.
struct digest_list {
  uint32_t count;
  uint16_t algorithm[MAX_ALGORITHMS];
  uint16_t size[MAX_ALGORITHMS];
};

// Whether the first entry (room bytes of log) is a sound
// log-header event; fills list from it.
bool read_log_header(const uint8_t* first, uint32_t room, digest_list* list) {
  if (room < EVENT1_HEADER) return false;
  const uint32_t data_size = read32(first + EVENT1_SIZE_AT);
  const uint8_t* data = first + EVENT1_HEADER;
  if (read32(first) != 0 || read32(first + 4) != 3 || !all_bytes(first + 8, 20, 0) ||
      data_size > room - EVENT1_HEADER || data_size < LOG_HEADER_PAIRS_AT ||
      memcmp(data, LOG_HEADER_SIGNATURE, sizeof(LOG_HEADER_SIGNATURE)) != 0)
    return false;
  list->count = read32(data + LOG_HEADER_COUNT_AT);
  if (list->count == 0 || list->count > MAX_ALGORITHMS ||
      LOG_HEADER_PAIRS_AT + 4 * list->count > data_size)
    return false;
  for (uint32_t j = 0; j < list->count; ++j) {
    list->algorithm[j] = read16(data + LOG_HEADER_PAIRS_AT + 4 * j);
    list->size[j] = read16(data + LOG_HEADER_PAIRS_AT + 4 * j + 2);
  }
  return true;
}

// The size of the TCG_PCR_EVENT2 record at event, which must fit in room
// bytes; 0 when it does not, or its digests do not match the list.
uint32_t event2_size(const uint8_t* event, uint32_t room, const digest_list& list) {
  if (room < 12 || read32(event + 8) != list.count) return 0;
  uint32_t at = 12;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (at + 2 > room) return 0;
    const uint16_t algorithm = read16(event + at);
    uint32_t j = 0;
    while (j < list.count && list.algorithm[j] != algorithm) ++j;
    if (j == list.count) return 0;
    at += 2 + list.size[j];
  }
  if (at + 4 > room) return 0;
  const uint32_t data = read32(event + at);
  if (data > room - at - 4) return 0;
  return at + 4 + data;
}

// Walks size bytes of log; returns how far the records reach exactly (size
// when the log is whole) and counts them.
uint32_t walk_log(const uint8_t* log, uint32_t size, uint8_t format, const digest_list* list,
                  uint32_t* records) {
  uint32_t at = 0;
  *records = 0;
  while (at < size) {
    uint32_t step = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || at == 0) {
      if (size - at >= EVENT1_HEADER && read32(log + at + EVENT1_SIZE_AT) <= size - at - EVENT1_HEADER)
        step = EVENT1_HEADER + read32(log + at + EVENT1_SIZE_AT);
    } else {
      step = event2_size(log + at, size - at, *list);
    }
    if (step == 0) break;
    at += step;
    ++*records;
  }
  return at;
}

// The final-events size must be the size of the first k events of the
// firmware's final-events table for some k: the events the firmware had
// logged there when the stub copied the log (it may have logged more since,
// at the exit from boot services).
void check_final_events(const uint8_t* final_table, uint32_t final_size, const digest_list& list) {
  if (final_table == nullptr) {
    verdict("tpm_final_events_size", final_size == 0, "size", final_size);
    return;
  }
  const auto count = static_cast<int32_t>(read32(final_table + 8));
  report_hex("tpm_final_table_events", static_cast<uint32_t>(count));
  // Far more room than any final-events table holds; each record is
  // checked against what is left of it.
  constexpr uint32_t ROOM = 0x10000;
  uint32_t sum = 0;
  int32_t k = 0;
  while (sum < final_size && k < count) {
    const uint32_t step = event2_size(final_table + 16 + sum, ROOM - sum, list);
    if (step == 0) break;
    sum += step;
    ++k;
  }
  report_hex("tpm_final_events_copied", static_cast<uint32_t>(k));
  verdict("tpm_final_events_size", sum == final_size, "prefix", sum);
}

void check_tpm_event_log(const void* table, const void* final_table) {
  if (table == nullptr) return;
  const auto* header = static_cast<const tpm_event_log_table*>(table);
  const uint8_t* log = reinterpret_cast<const uint8_t*>(header) + sizeof(tpm_event_log_table);
  report_hex("tpm_log_size", header->size);
  report_hex("tpm_log_final_events_size", header->final_events_size);
  report_hex("tpm_log_format", header->format);
  const uint32_t type = memory_type_at(reinterpret_cast<uint32_t>(table));
  verdict("tpm_log_memory_type", type == EfiLoaderData, "type", type);
  verdict("tpm_log_trailer_zero", all_bytes(log + header->size, 3, 0), "", 0);

  digest_list list = {};
  const bool agile = header->format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  if (agile) {
    const bool header_ok = read_log_header(log, header->size, &list);
    verdict("tpm_log_header_event", header_ok, "size", header->size);
    if (!header_ok) return;
    report_hex("tpm_log_algorithms", list.count);
  } else {
    verdict("tpm_log_format_known", header->format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, "format",
            header->format);
  }
  uint32_t records = 0;
  const uint32_t walked = walk_log(log, header->size, header->format, &list, &records);
  report_hex("tpm_log_records", records);
  verdict("tpm_log_walk", walked == header->size && records > 0, "walked", walked);
  if (agile) {
    check_final_events(static_cast<const uint8_t*>(final_table), header->final_events_size, list);
  } else {
    verdict("tpm_final_events_size", header->final_events_size == 0, "size",
            header->final_events_size);
  }
}

// ---------------------------------------------------------------- PCI

// Configuration-space fields besides those the stub reads (stub/services/pci.h).
constexpr uint32_t PCI_VENDOR_OFFSET = 0x00;
constexpr uint32_t PCI_HEADER_TYPE_OFFSET = 0x0e;
constexpr uint16_t PCI_NO_FUNCTION = 0xffff;
constexpr uint16_t PCI_MULTI_FUNCTION = 0x80;

uint16_t config_read16(uint32_t ecam, uint32_t bus, uint32_t device, uint32_t function,
                       uint32_t offset) {
  const uint32_t address = ecam + (bus << 20) + (device << 15) + (function << 12) + offset;
  return *reinterpret_cast<const volatile uint16_t*>(address);
}

char hex_digit(uint32_t v, int shift) { return "0123456789abcdef"[(v >> shift) & 0xf]; }

void put_hex_digits(uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put_char(hex_digit(v, shift));
}

void hex_into(char* out, uint32_t v, int digits) {
  for (int i = 0; i < digits; ++i) out[i] = hex_digit(v, (digits - 1 - i) * 4);
}

// Every function on the buses the tree's ECAM node covers, as
// pci_BB.DD.F=CLASS:COMMAND (class word and command register, hex).
void check_pci(const void* tree) {
  const int node = fdt_node_offset_by_compatible(tree, -1, "pci-host-ecam-generic");
  if (node < 0) {
    report_word("pcie", "absent");
    return;
  }
  const int parent = fdt_parent_offset(tree, node);
  const int address_cells = fdt_address_cells(tree, parent);
  const int size_cells = fdt_size_cells(tree, parent);
  int length = 0;
  const auto* reg = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &length));
  if (reg == nullptr || address_cells < 1 || address_cells > 2 || size_cells < 1 ||
      size_cells > 2 || length < 4 * (address_cells + size_cells)) {
    verdict("pcie_reg", false, "length", static_cast<uint32_t>(length));
    return;
  }
  auto cells = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 32) | be32(p + 4 * i);
    return v;
  };
  const uint64_t base = cells(reg, address_cells);
  const uint64_t size = cells(reg + 4 * address_cells, size_cells);
  report_hex("pcie_ecam", base);
  report_hex("pcie_ecam_size", size);
  const bool reachable = base != 0 && base + size <= (1ull << 32) && size >= (1u << 20);
  verdict("pcie_ecam_below_4g", reachable, "base", base);
  if (!reachable) return;
  uint32_t first_bus = 0;
  uint32_t last_bus = static_cast<uint32_t>(size >> 20) - 1;
  if (const auto* range = static_cast<const uint8_t*>(fdt_getprop(tree, node, "bus-range", &length));
      range != nullptr && length == 8) {
    first_bus = static_cast<uint32_t>(cells(range, 1));
    const uint32_t last = static_cast<uint32_t>(cells(range + 4, 1));
    if (last - first_bus < last_bus + 1) last_bus = last - first_bus;
  }
  const auto ecam = static_cast<uint32_t>(base);
  uint32_t functions = 0;
  for (uint32_t bus = 0; bus <= last_bus; ++bus) {
    for (uint32_t device = 0; device < 32; ++device) {
      for (uint32_t function = 0; function < 8; ++function) {
        if (config_read16(ecam, bus, device, function, PCI_VENDOR_OFFSET) == PCI_NO_FUNCTION) {
          if (function == 0) break;
          continue;
        }
        ++functions;
        char key[16] = "pci_BB.DD.F";
        hex_into(key + 4, first_bus + bus, 2);
        hex_into(key + 7, device, 2);
        hex_into(key + 10, function, 1);
        begin(key, "");
        put_hex_digits(config_read16(ecam, bus, device, function, stub::PCI_CLASS_OFFSET), 4);
        put_char(':');
        put_hex_digits(config_read16(ecam, bus, device, function, stub::PCI_COMMAND_OFFSET), 4);
        end_line();
        if (function == 0 &&
            (config_read16(ecam, bus, device, 0, PCI_HEADER_TYPE_OFFSET) & PCI_MULTI_FUNCTION) == 0)
          break;
      }
    }
  }
  report_hex("pci_functions", functions);
}

}  // namespace

void check_platform_services(const void* tree, const void* random_seed, const void* tpm_event_log,
                             const void* final_events) {
  check_random_seed(tree, random_seed);
  check_tpm_event_log(tpm_event_log, final_events);
  check_pci(tree);
}

}  // namespace fwk
