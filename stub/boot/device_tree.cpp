#include "stub/boot/device_tree.h"

#include <libfdt.h>

#include "lib/lib.h"
#include "startup/startup.h"
#include "stub/support/config_table.h"
#include "stub/support/console.h"
#include "stub/support/system_table.h"

namespace stub {
namespace {

// libfdt reads its stack guard through a GOT slot that holds a link address
// until the start-up's fix-up; the stub runs earlier, so the slot is pinned
// to the guard's running address while a routine here calls libfdt.
class stack_guard_pinned {
 public:
  // What stack_guard_pin returns is kept for the destructor, so early returns hand it back too.
  stack_guard_pinned() : saved_(stack_guard_pin()) {}
  ~stack_guard_pinned() { stack_guard_unpin(saved_); }
  // A copy would unpin a second time with the same saved value.
  stack_guard_pinned(const stack_guard_pinned&) = delete;
  stack_guard_pinned& operator=(const stack_guard_pinned&) = delete;

 private:
  uint32_t saved_;
};

constexpr uint32_t MAX_ADDRESS = 0xffffffff;

// Placeholders of the final widths: the exit callback overwrites them in
// place, so the tree does not change size between the map read and the exit.
const uint8_t PLACEHOLDER_ADDRESS[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t PLACEHOLDER_WORD[4] = {0xff, 0xff, 0xff, 0xff};

// A header libfdt accepts and a memory-reservation map that ends inside the
// tree.  fdt_check_header looks at neither the map's entries nor its
// terminator; a map that runs to the end of the tree gives an error count,
// from which fdt_open_into would compute a negative block size.
bool tree_is_readable(const void* fdt) {
  return fdt_check_header(fdt) == 0 && fdt_num_mem_rsv(fdt) >= 0;
}

// Property values are big-endian: 0x48000000 is stored as the bytes 00 00 00 00 48 00 00 00.
// Returns libfdt's result, 0 on success.
int set_u64(void* fdt, int node, const char* name, uint64_t value) {
  const fdt64_t be = cpu_to_fdt64(value);
  return fdt_setprop(fdt, node, name, &be, sizeof(be));
}

// Every step but the buffer's allocation; false when the tree could not be
// made.
bool fill_tree(void* out, const char* cmdline, uint64_t initrd_addr, uint64_t initrd_size,
               const void* fdt, uint32_t fdt_size) {
  if (fdt == nullptr) {
    if (fdt_create_empty_tree(out, NEW_FDT_SIZE) != 0) return false;
    const int root = fdt_path_offset(out, "/");
    const fdt32_t two = cpu_to_fdt32(2);
    fdt_setprop(out, root, "#address-cells", &two, sizeof(two));
    fdt_setprop(out, root, "#size-cells", &two, sizeof(two));
  } else {
    if (!tree_is_readable(fdt)) {
      console_print(MSG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (fdt_size != 0 && fdt_size < fdt_totalsize(fdt)) {
      console_print(MSG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    if (fdt_open_into(fdt, out, NEW_FDT_SIZE) != 0) return false;
  }

  for (int n = fdt_num_mem_rsv(out) - 1; n >= 0; --n) fdt_del_mem_rsv(out, n);

  int chosen = fdt_subnode_offset(out, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(out, 0, "chosen");
  if (chosen < 0) return false;

  if (cmdline != nullptr && cmdline[0] != '\0') {
    if (fdt_setprop(out, chosen, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1)) != 0) {
      return false;
    }
  }
  if (initrd_size != 0) {
    if (set_u64(out, chosen, "talvo,initrd-start", initrd_addr) != 0) return false;
    if (set_u64(out, chosen, "talvo,initrd-end", initrd_addr + initrd_size) != 0) return false;
  }

  chosen = fdt_subnode_offset(out, 0, "chosen");
  const uint64_t system_table_addr = reinterpret_cast<uintptr_t>(system_table);
  if (set_u64(out, chosen, "talvo,uefi-system-table", system_table_addr) != 0 ||
      fdt_setprop(out, chosen, "talvo,uefi-mmap-start", PLACEHOLDER_ADDRESS,
                  sizeof(PLACEHOLDER_ADDRESS)) != 0 ||
      fdt_setprop(out, chosen, "talvo,uefi-mmap-size", PLACEHOLDER_WORD,
                  sizeof(PLACEHOLDER_WORD)) != 0 ||
      fdt_setprop(out, chosen, "talvo,uefi-mmap-desc-size", PLACEHOLDER_WORD,
                  sizeof(PLACEHOLDER_WORD)) != 0 ||
      fdt_setprop(out, chosen, "talvo,uefi-mmap-desc-ver", PLACEHOLDER_WORD,
                  sizeof(PLACEHOLDER_WORD)) != 0) {
    return false;
  }
  fdt_pack(out);
  return true;
}

// Fails if the property is missing or is not four bytes long, so PLACEHOLDER_WORD must keep this
// width.
int set_u32_inplace(void* fdt, int node, const char* name, uint32_t value) {
  const fdt32_t be = cpu_to_fdt32(value);
  return fdt_setprop_inplace(fdt, node, name, &be, sizeof(be));
}

}  // namespace

const void* device_tree_from_config_table(uint32_t* size) {
  const void* fdt = get_configuration_table(EFI_DTB_TABLE_GUID);
  if (fdt == nullptr) return nullptr;
  const stack_guard_pinned pinned;
  if (!tree_is_readable(fdt)) {
    console_print(MSG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(fdt);
  return fdt;
}

EFI_STATUS build_device_tree_for_kernel(uint32_t* new_fdt_addr, const char* cmdline,
                                        uint64_t initrd_addr, uint64_t initrd_size,
                                        const void* fdt, uint32_t fdt_size) {
  if (allocate_pages_below(NEW_FDT_SIZE, new_fdt_addr, MAX_ADDRESS) != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return EFI_LOAD_ERROR;
  }
  bool built;
  {
    const stack_guard_pinned pinned;
    built = fill_tree(reinterpret_cast<void*>(*new_fdt_addr), cmdline, initrd_addr, initrd_size,
                      fdt, fdt_size);
  }
  if (!built) {
    console_print(MSG_ERROR "ERROR: Unable to construct new device tree.\n");
    // *new_fdt_addr still holds the freed address after this, so callers must not use it on
    // failure.
    free_pages(NEW_FDT_SIZE, *new_fdt_addr);
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS patch_memory_map_properties(const memory_map_record& map,
                                       exit_callback_context* context) {
  // This restarts the count and the address layout on each call, so a second call after a stale
  // key replaces the first one's results.
  if (assign_runtime_virtual_addresses(*map.map, *map.map_size, *map.desc_size,
                                       context->runtime_map, context->runtime_map_capacity,
                                       context->runtime_map_count) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }

  void* fdt = reinterpret_cast<void*>(context->new_fdt_addr);
  const stack_guard_pinned pinned;
  const int chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  const fdt64_t start = cpu_to_fdt64(reinterpret_cast<uintptr_t>(*map.map));
  if (fdt_setprop_inplace(fdt, chosen, "talvo,uefi-mmap-start", &start, sizeof(start)) != 0 ||
      set_u32_inplace(fdt, chosen, "talvo,uefi-mmap-size", *map.map_size) != 0 ||
      set_u32_inplace(fdt, chosen, "talvo,uefi-mmap-desc-size", *map.desc_size) != 0 ||
      set_u32_inplace(fdt, chosen, "talvo,uefi-mmap-desc-ver", *map.desc_ver) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace stub
