#include "stub/boot/firmware_entry.h"

#include <libfdt.h>

#include "lib/lib.h"
#include "stub/boot/cpu_state.h"
#include "stub/boot/device_tree.h"
#include "stub/boot/exit_boot_services.h"
#include "stub/boot/placement.h"
#include "stub/boot/screen_info.h"
#include "stub/services/files.h"
#include "stub/services/graphics_output.h"
#include "stub/services/initrd.h"
#include "stub/services/random_seed.h"
#include "stub/services/secure_boot.h"
#include "stub/services/tpm_event_log.h"
#include "stub/support/cmdline.h"
#include "stub/support/config_table.h"
#include "stub/support/console.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/memory.h"
#include "stub/support/options.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi/graphics.h"

namespace stub {

uint64_t runtime_virtual_base = 0x20000000;
uint8_t flat_runtime_mapping = 0;

namespace {

constexpr uint32_t INITRD_ALIGNMENT_MASK = 0x3fffff;
constexpr uint32_t NO_LIMIT = 0xffffffff;

// The option that names a device-tree file, as the load options spell it.
const CHAR16 DTB_OPTION[] = {'d', 't', 'b', '=', 0};
constexpr int32_t DTB_OPTION_SIZE = 8;  // bytes, without the terminator

// Configuration tables of the firmware that change the runtime map.
constexpr uint32_t PROPERTIES_NON_EXECUTABLE_PE_DATA = 0x1;
constexpr uint32_t RT_SUPPORTED_MASK = 0x3fff;
constexpr uint32_t RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

uint32_t read_u32(const void* table, uint32_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const uint8_t*>(table) + offset, sizeof(value));
  return value;
}

// What the sequence holds while it runs, and what its fatal returns give
// back (cleanup sets A to D, each including the ones after it).
struct boot_state {
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image;
  char* cmdline;
  uint32_t cmdline_size;
  screen_info_record* screen_info;
  uint32_t image_addr;
  uint32_t image_size;
  uint32_t reserve_addr;
  uint32_t reserve_size;
  uint32_t dtb_file_addr;
  uint32_t dtb_file_size;
  const void* fdt;
  uint32_t fdt_size;
  uint32_t initrd_addr;
  uint32_t initrd_size;
  // What the disk's pages were allocated for: the size its provider
  // announced, which a short delivery leaves above initrd_size.
  uint32_t initrd_block_size;
  uint32_t new_fdt_addr;
};

// A: the command line.
void release_a(boot_state& s) { boot_services()->FreePool(s.cmdline); }

// B: the screen-information table, then A.
void release_b(boot_state& s) {
  free_screen_info_table(s.screen_info);
  release_a(s);
}

// C: the image region (its size is 0) and the reserved region, then B.
void release_c(boot_state& s) {
  free_pages(s.image_size, s.image_addr);
  free_pages(s.reserve_size, s.reserve_addr);
  release_b(s);
}

// D: the initial RAM disk and the device-tree file, then C.  Neither the
// firmware's tree nor the new tree is the sequence's to free.
void release_d(boot_state& s) {
  free_pages(s.initrd_block_size, s.initrd_addr);
  free_pages(s.dtb_file_size, s.dtb_file_addr);
  release_c(s);
}

// A screen description only where there is a graphics output; whatever
// fails here, the boot goes on without one.
screen_info_record* set_up_graphics() {
  UINTN size = 0;
  if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                    nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  screen_info_record* si = alloc_screen_info_table();
  if (si != nullptr && setup_graphics_output(si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != 0) {
    free_screen_info_table(si);
    si = nullptr;
  }
  return si;
}

void read_firmware_properties() {
  const void* properties = get_configuration_table(EFI_PROPERTIES_TABLE_GUID);
  flat_runtime_mapping =
      properties != nullptr && (read_u32(properties, 8) & PROPERTIES_NON_EXECUTABLE_PE_DATA) != 0;

  const void* rt_properties = get_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  const uint32_t supported =
      rt_properties != nullptr ? read_u32(rt_properties, 4) & RT_SUPPORTED_MASK : RT_SUPPORTED_MASK;
  if ((supported & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) opt_no_virtual_map = 1;
}

void install_memreserve_table() {
  EFI_BOOT_SERVICES* bs = boot_services();
  memreserve_table* table = nullptr;
  if (bs->AllocatePool(EfiLoaderData, sizeof(memreserve_table), reinterpret_cast<void**>(&table)) !=
      EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  memset(table, 0, sizeof(*table));
  if (bs->InstallConfigurationTable(&TALVO_EFI_MEMRESERVE_TABLE_GUID, table) != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to install memreserve config table!\n");
    // Nothing will use the block: give it back.
    bs->FreePool(table);
  }
}

}  // namespace

uint32_t initrd_ceiling(uint32_t image_addr) {
  const uint32_t window_start = image_addr & ~INITRD_ALIGNMENT_MASK;
  if (window_start > UINT32_MAX - INITRD_WINDOW_SIZE) return UINT32_MAX;
  return window_start + INITRD_WINDOW_SIZE;
}

}  // namespace stub

using namespace stub;

extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* table) {
  // No table, or one that is not the firmware's: nothing is used.
  system_table = table;
  if (table == nullptr || table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES* bs = boot_services();

  EFI_STATUS status = check_cpu_and_record_entry_state();
  if (status != EFI_SUCCESS) return status;

  boot_state s = {};
  status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                              reinterpret_cast<void**>(&s.loaded_image));
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  s.cmdline = get_command_line(s.loaded_image, &s.cmdline_size);
  if (s.cmdline == nullptr) {
    console_print(MSG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  // From here on the options hold: log_level governs every message.
  status = parse_stub_options(s.cmdline);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to parse options\n");
    release_a(s);
    return status;
  }

  console_print(MSG_INFO "Booting Talvo Kernel...\n");

  s.screen_info = set_up_graphics();

  status = place_kernel_image(&s.image_addr, &s.image_size, &s.reserve_addr, &s.reserve_size);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to relocate kernel\n");
    release_b(s);
    return status;
  }

  install_tpm_event_log_table();

  // A device-tree file only where Secure Boot is known to be off.
  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    status = load_files_named_by_option(s.loaded_image, DTB_OPTION, DTB_OPTION_SIZE, NO_LIMIT,
                                        NO_LIMIT, &s.dtb_file_addr, &s.dtb_file_size);
    if (status != EFI_SUCCESS) {
      console_print(MSG_ERROR "ERROR: Failed to load device tree!\n");
      release_c(s);
      return status;
    }
  } else if (strstr(s.cmdline, "dtb=") != nullptr) {
    console_print(MSG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  // The tree in use: the file, else the firmware's, else none.
  if (s.dtb_file_addr != 0) {
    s.fdt = reinterpret_cast<const void*>(s.dtb_file_addr);
    s.fdt_size = s.dtb_file_size;
    console_print(MSG_INFO "Using DTB from command line\n");
  } else {
    s.fdt = device_tree_from_config_table(&s.fdt_size);
    if (s.fdt != nullptr) {
      console_print(MSG_INFO "Using DTB from configuration table\n");
    } else {
      console_print(MSG_INFO "Generating empty DTB\n");
    }
  }

  if (!opt_no_initrd &&
      load_initrd_from_device_path(s.loaded_image, &s.initrd_addr, &s.initrd_size, NO_LIMIT,
                                   initrd_ceiling(s.image_addr), &s.initrd_block_size) != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to load initrd!\n");
    s.initrd_addr = 0;
    s.initrd_size = 0;
    s.initrd_block_size = 0;
  }

  install_random_seed_table();

  read_firmware_properties();

  install_memreserve_table();

  status = update_fdt_and_exit_boot_services(image, &s.new_fdt_addr, s.initrd_addr, s.initrd_size,
                                             s.cmdline, s.fdt, s.fdt_size);
  if (status != EFI_SUCCESS) {
    console_print(MSG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    release_d(s);
    return status;
  }

  // Boot services are gone: record the mode at hand-over and join the
  // start-up with the kernel destination, the new tree and its size.
  record_exit_cpu_state();
  const void* new_fdt = reinterpret_cast<const void*>(s.new_fdt_addr);
  startup_from_firmware_stub(s.image_addr, s.new_fdt_addr, fdt_totalsize(new_fdt));
}
