// What the kernel finds of the boot inputs the firmware path takes from
// the firmware: a device-tree file named with "dtb=" shows by the marker
// property that only the test's own trees carry; an initial RAM disk by
// its bounds in "/chosen", a checksum of the bytes between them (for the
// test to compare with the file it published) and whether it ends below
// the ceiling the stub must keep to.
#include <libfdt.h>
#include <stdint.h>

#include "stub/boot/firmware_entry.h"
#include "tests/fw-kernel/fw_report.h"

namespace fw_kernel {
namespace {

constexpr uint32_t PAGE = 0x1000;
constexpr uint32_t CEILING_ALIGNMENT_MASK = 0x3fffff;
// More than any test publishes: a bound on the bytes summed.
constexpr uint64_t INITRD_SUM_LIMIT = 64u << 20;

// CRC-32 as zlib computes it (reflected, polynomial 0xedb88320), bit by bit:
// the kernel carries no table.
uint32_t crc32(const uint8_t* bytes, uint32_t count) {
  uint32_t crc = 0xffffffff;
  for (uint32_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// The root's "talvo-test,marker" string, or "absent".
void report_marker(const void* tree) {
  int length = 0;
  const char* marker = static_cast<const char*>(fdt_getprop(tree, 0, "talvo-test,marker", &length));
  begin("dtb_marker");
  if (marker == nullptr || length <= 0 || marker[length - 1] != 0) {
    put_str(marker == nullptr ? "absent" : "malformed");
  } else {
    put_str(marker);
  }
  end_line();
}

void report_initrd(const void* tree, int chosen, uint32_t entry) {
  int start_length = 0, end_length = 0;
  const void* start_cell = fdt_getprop(tree, chosen, "talvo,initrd-start", &start_length);
  const void* end_cell = fdt_getprop(tree, chosen, "talvo,initrd-end", &end_length);
  if (start_cell == nullptr && end_cell == nullptr) {
    report_word("initrd", "absent");
    return;
  }
  report_word("initrd", "present");
  const bool cells = start_length == 8 && end_length == 8;
  verdict("initrd_cells_64bit", cells, "length", static_cast<uint32_t>(start_length));
  if (!cells) return;
  const uint64_t start = be64(start_cell);
  const uint64_t end = be64(end_cell);
  report_hex("initrd_start", start);
  report_hex("initrd_end", end);
  const bool sound = start != 0 && start <= end && end - start <= INITRD_SUM_LIMIT && (end >> 32) == 0;
  verdict("initrd_bounds", sound, "start", start);
  verdict("initrd_page_aligned", start % PAGE == 0, "start", start);
  // The kernel is entered at the image address the stub placed.
  const uint64_t ceiling = uint64_t{entry & ~CEILING_ALIGNMENT_MASK} + stub::INITRD_WINDOW_SIZE;
  verdict("initrd_below_ceiling", end <= ceiling, "end", end);
  if (sound) {
    report_hex("initrd_crc32", crc32(reinterpret_cast<const uint8_t*>(static_cast<uint32_t>(start)),
                                     static_cast<uint32_t>(end - start)));
  }
}

}  // namespace

void report_boot_inputs(const void* tree, int chosen, uint32_t entry) {
  report_marker(tree);
  report_initrd(tree, chosen, entry);
}

}  // namespace fw_kernel
