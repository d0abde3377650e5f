// The RAM start check of the bootloader path: the start-up's provisional
// RAM start (its running address rounded down to 128 MiB) stands when a
// memory bank of the bootloader's device tree holds it, or when there is no
// usable tree; otherwise the lowest bank start, rounded up to 2 MiB, is the
// RAM start.
//
// This runs before the start-up has displaced the global offset table, so
// it reaches no global: its strings are found pc-relatively, and libfdt's
// one global (the stack guard, read through a GOT slot) is pinned to its
// running address around the library calls.  The tree is only read.
#include <stddef.h>
#include <stdint.h>

#include <libfdt.h>

#include "lib/lib.h"
#include "startup/startup.h"

namespace {

constexpr uint32_t FDT_HEADER_MAGIC = 0xd00dfeed;
constexpr uint32_t NO_BANK = 0xffffffff;
constexpr uint32_t RAM_START_ALIGN = 0x200000;  // 2 MiB

// Device-tree cells are big-endian and the tree need not be aligned for
// the core's word loads, so they are read a byte at a time.
uint32_t read_be32(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
         (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// What one memory node says about the provisional start `a`.
struct BankScan {
  bool holds_a;     // a bank contains a: stop, a is the answer
  uint32_t lowest;  // lowest bank start seen so far (NO_BANK: none)
};

// Walks the entries of one "talvo,usable-memory" or "reg" value.  Entries
// of size 0 and entries starting above 4 GiB take no part.
BankScan scan_banks(const uint8_t* cells, int length, uint32_t ac, uint32_t sc,
                    uint32_t a, uint32_t lowest) {
  const uint32_t entry_cells = ac + sc;
  const uint32_t total = static_cast<uint32_t>(length) / 4;
  for (uint32_t at = 0; total - at >= entry_cells; at += entry_cells) {
    const uint8_t* entry = cells + at * 4;
    const uint8_t* size_cells = entry + ac * 4;
    uint64_t size = read_be32(size_cells + (sc - 1) * 4);
    if (sc == 2) size |= uint64_t{read_be32(size_cells)} << 32;
    if (size == 0) continue;
    if (ac == 2 && read_be32(entry) != 0) continue;
    const uint32_t start = read_be32(entry + (ac - 1) * 4);
    if (start <= a && uint64_t{a} < uint64_t{start} + size) return {true, a};
    if (start < lowest) lowest = start;
  }
  return {false, lowest};
}

uint32_t scan_tree(uint32_t a, const void* fdt) {
  const uint32_t ac = dt_root_u32_or_one(fdt, "#address-cells");
  const uint32_t sc = dt_root_u32_or_one(fdt, "#size-cells");
  if (ac == 0 || ac > 2 || sc == 0 || sc > 2) return a;

  int node = fdt_next_node(fdt, -1, nullptr);
  if (node < 0) return a;

  uint32_t lowest = NO_BANK;
  for (; node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
    const auto* type =
        static_cast<const char*>(fdt_getprop(fdt, node, "device_type", nullptr));
    if (type == nullptr || strcmp(type, "memory") != 0) continue;

    int length = 0;
    const void* banks = fdt_getprop(fdt, node, "talvo,usable-memory", &length);
    if (banks == nullptr) banks = fdt_getprop(fdt, node, "reg", &length);
    if (banks == nullptr) continue;
    if (static_cast<uint32_t>(length) / 4 < ac + sc) continue;

    const BankScan scan = scan_banks(static_cast<const uint8_t*>(banks), length,
                                     ac, sc, a, lowest);
    if (scan.holds_a) return a;
    lowest = scan.lowest;
  }

  if (lowest == NO_BANK) return a;
  // Rounding up to 2 MiB does not fit in 32 bits above the last 2 MiB
  // boundary (it would wrap to 0): the provisional start is kept there.
  if (lowest > NO_BANK - (RAM_START_ALIGN - 1)) return a;
  return ((lowest - 1) | (RAM_START_ALIGN - 1)) + 1;
}

}  // namespace

extern "C" {

uint32_t dt_root_u32_or_one(const void* tree, const char* name) {
  const uint32_t saved = stack_guard_pin();
  uint32_t value = 1;
  const int root = fdt_path_offset(tree, "/");
  if (root >= 0) {
    int length = 0;
    const void* cell = fdt_getprop(tree, root, name, &length);
    if (cell != nullptr && length > 3) value = read_be32(cell);
  }
  stack_guard_unpin(saved);
  return value;
}

uint32_t memory_start_from_device_tree(uint32_t provisional, uint32_t tree) {
  if (tree == 0) return provisional;
  const void* fdt = reinterpret_cast<const void*>(static_cast<uintptr_t>(tree));
  if (read_be32(fdt) != FDT_HEADER_MAGIC) return provisional;
  // libfdt refuses a tree that is not 8-byte aligned: every call fails and
  // the provisional start stands.  Deciding that here gives the same result
  // without running libfdt's error return, a BX, which ARMv4 cores without
  // Thumb (the StrongARMs) do not have.
  if ((tree & 7) != 0) return provisional;

  const uint32_t saved = stack_guard_pin();
  const uint32_t start = scan_tree(provisional, fdt);
  stack_guard_unpin(saved);
  return start;
}

}  // extern "C"
