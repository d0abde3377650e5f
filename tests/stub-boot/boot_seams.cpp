// The host build's stand-ins for what the stub reaches outside itself: the
// stack-guard pin (counted, so that a libfdt call made without it is caught),
// the libfdt calls the stub makes (wrapped at link time to check the pin),
// and the branch into the start-up (recorded, ending the sequence's run).
#include "tests/stub-boot/boot_test.h"

#include <libfdt.h>

namespace boot_test {

pin_ledger pins;
handover_record handover;

}  // namespace boot_test

using boot_test::pins;

extern "C" {

uint32_t stack_guard_pin() {
  ++pins.depth;
  ++pins.pins;
  return 0x6d600000u + static_cast<uint32_t>(pins.depth);
}

void stack_guard_unpin(uint32_t previous) {
  if (pins.depth <= 0 || previous != 0x6d600000u + static_cast<uint32_t>(pins.depth)) {
    ++pins.mismatched_unpins;
  }
  --pins.depth;
}

[[noreturn]] void startup_from_firmware_stub(uint32_t kernel_destination, uint32_t fdt,
                                             uint32_t fdt_size) {
  boot_test::handover.taken = true;
  boot_test::handover.r0 = kernel_destination;
  boot_test::handover.r1 = fdt;
  boot_test::handover.r2 = fdt_size;
  if (stub::cpu_state_table != nullptr) boot_test::handover.cpu_state = *stub::cpu_state_table;
  throw boot_test::handed_over{};
}

// Each wrapped libfdt entry notes a call made while the slot is not pinned.
#define CHECKED_FDT_CALL(ret, name, params, args) \
  ret __real_##name params;                       \
  ret __wrap_##name params {                      \
    if (pins.depth <= 0) ++pins.unpinned_fdt_calls; \
    return __real_##name args;                    \
  }

CHECKED_FDT_CALL(int, fdt_check_header, (const void* fdt), (fdt))
CHECKED_FDT_CALL(int, fdt_create_empty_tree, (void* buf, int size), (buf, size))
CHECKED_FDT_CALL(int, fdt_open_into, (const void* fdt, void* buf, int size), (fdt, buf, size))
CHECKED_FDT_CALL(int, fdt_num_mem_rsv, (const void* fdt), (fdt))
CHECKED_FDT_CALL(int, fdt_del_mem_rsv, (void* fdt, int n), (fdt, n))
CHECKED_FDT_CALL(int, fdt_path_offset, (const void* fdt, const char* path), (fdt, path))
CHECKED_FDT_CALL(int, fdt_subnode_offset, (const void* fdt, int parent, const char* name),
                 (fdt, parent, name))
CHECKED_FDT_CALL(int, fdt_add_subnode, (void* fdt, int parent, const char* name),
                 (fdt, parent, name))
CHECKED_FDT_CALL(int, fdt_setprop,
                 (void* fdt, int node, const char* name, const void* val, int len),
                 (fdt, node, name, val, len))
CHECKED_FDT_CALL(int, fdt_setprop_inplace,
                 (void* fdt, int node, const char* name, const void* val, int len),
                 (fdt, node, name, val, len))
CHECKED_FDT_CALL(int, fdt_pack, (void* fdt), (fdt))

}  // extern "C"
