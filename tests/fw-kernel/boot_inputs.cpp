// What the kernel finds of the initial RAM disk that the firmware path
// takes from a Load File 2 provider: whether "/chosen" names one, its
// bounds (the test reads the bytes between them through the monitor and
// compares them with the file it published), and whether it lies in whole
// pages below the ceiling the stub must keep to.
#include <libfdt.h>
#include <stdint.h>

#include "stub/boot/firmware_entry.h"
#include "tests/fw-kernel/fw_report.h"

namespace fw_kernel {
namespace {

constexpr uint32_t PAGE = 0x1000;
constexpr uint32_t CEILING_ALIGNMENT_MASK = 0x3fffff;

}  // namespace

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
  verdict("initrd_props_64bit", cells, "length", static_cast<uint32_t>(start_length));
  if (!cells) return;
  const uint64_t start = be64(start_cell);
  const uint64_t end = be64(end_cell);
  report_hex("initrd_start", start);
  report_hex("initrd_end", end);
  verdict("initrd_order", start <= end, "start", start);
  verdict("initrd_page_aligned", start != 0 && start % PAGE == 0, "start", start);
  // The kernel is entered at the image address the stub placed.
  const uint64_t ceiling = uint64_t{entry & ~CEILING_ALIGNMENT_MASK} + stub::INITRD_WINDOW_SIZE;
  verdict("initrd_below_ceiling", end <= ceiling, "end", end);
}

}  // namespace fw_kernel
