// The launcher: an EFI test application, started from the shell, that
// starts another EFI image (the boot image) the way a boot manager does,
// after setting the scene its load options describe, and reports what the
// image left behind when it returns.  One "LAUNCHER key=value" line per
// fact on the console; it ends by shutting the machine down.
//
// Load options (words separated by blanks, after the application's name):
//   image=NAME           the file to start, on the launcher's own volume
//   hold                 take the free memory the kernel placement needs, so
//                        that no conventional block of that size is left
//   table=GUID:HEX       install a configuration table holding these bytes
//                        before the image starts (repeatable)
//   volume               the image's loaded image names the launcher's volume as
//                        its device, as for an image a boot manager loads from
//                        a file there
//   gop                  report every Graphics Output instance: its handle's
//                        console-out mark, the current mode, the frame buffer
//                        and every mode's information
//   watch                report, as the image runs, each install or removal
//                        of the screen-information table and each 64-byte
//                        runtime-services-data pool allocation
//   leak                 take 16 pages of loader data and keep them (started
//                        as the image itself, it shows that the report sees
//                        pages an image does not give back)
//   return               return EFI_ABORTED to whoever started the launcher
//                        instead of shutting the machine down
//   -- REST              REST becomes the image's load options
// A file launcher.opt on the launcher's volume replaces the load options.
#include <stdint.h>

#include "lib/lib.h"
#include "startup/layout.h"
#include "stub/support/cmdline.h"
#include "stub/support/config_table.h"
#include "stub/support/console.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi.h"
#include "stub/support/uefi/file.h"
#include "stub/support/uefi/graphics.h"

using namespace stub;

namespace {

constexpr uint32_t PAGE = 0x1000;
// What "hold" leaves free at the bottom of every large block: room for the
// image, its pools and the firmware's, far less than the placement needs.
constexpr uint64_t HOLD_KEEP = 16u << 20;
constexpr uint32_t MAX_RANGES = 256;
constexpr uint32_t MAP_BUFFER_SIZE = 0x8000;
constexpr UINTN LEAK_PAGES = 16;

void say(const char* key, const char* value) { console_print("LAUNCHER %s=%s\n", key, value); }
void say_hex(const char* key, uint64_t value) {
  console_print("LAUNCHER %s=0x%llx\n", key, static_cast<unsigned long long>(value));
}

[[noreturn]] void shut_down() {
  console_print("LAUNCHER end\n");
  system_table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) {
  }
}

// ---------------------------------------------------------------- memory map

struct range {
  uint64_t start, end;
};

struct conventional_ranges {
  range r[MAX_RANGES];
  uint32_t count;
};

uint8_t* map_buffer;

// The conventional memory of the current map; false when the map cannot be
// read into the one buffer (no allocation here, so that taking a snapshot
// changes nothing).
bool snapshot(conventional_ranges* out) {
  UINTN size = MAP_BUFFER_SIZE, key = 0, desc_size = 0;
  UINT32 version = 0;
  if (boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_buffer),
                                    &key, &desc_size, &version) != EFI_SUCCESS)
    return false;
  out->count = 0;
  for (UINTN off = 0; off + desc_size <= size; off += desc_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map_buffer + off);
    if (d->Type != EfiConventionalMemory || out->count == MAX_RANGES) continue;
    out->r[out->count++] = {d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * PAGE};
  }
  return true;
}

uint64_t overlap(const range& a, const range& b) {
  const uint64_t s = a.start > b.start ? a.start : b.start;
  const uint64_t e = a.end < b.end ? a.end : b.end;
  return e > s ? e - s : 0;
}

// Pages free in before and taken in after, by the memory type that took
// them, read from the map that the last snapshot left in map_buffer (the
// after map); *first: where the first lies.
constexpr uint32_t TYPE_COUNT = 16;

uint64_t pages_lost(const conventional_ranges& before, uint64_t by_type[TYPE_COUNT],
                    uint64_t* first) {
  UINTN size = MAP_BUFFER_SIZE, key = 0, desc_size = 0;
  UINT32 version = 0;
  uint64_t lost = 0;
  *first = 0;
  for (uint32_t t = 0; t < TYPE_COUNT; ++t) by_type[t] = 0;
  if (boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_buffer),
                                    &key, &desc_size, &version) != EFI_SUCCESS)
    return ~uint64_t{0};
  for (UINTN off = 0; off + desc_size <= size; off += desc_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map_buffer + off);
    if (d->Type == EfiConventionalMemory) continue;
    const range taken = {d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * PAGE};
    for (uint32_t i = 0; i < before.count; ++i) {
      const uint64_t gone = overlap(before.r[i], taken) / PAGE;
      if (gone == 0) continue;
      if (*first == 0) *first = before.r[i].start > taken.start ? before.r[i].start : taken.start;
      by_type[d->Type < TYPE_COUNT ? d->Type : TYPE_COUNT - 1] += gone;
      lost += gone;
    }
  }
  return lost;
}

bool range_free(const conventional_ranges& map, uint64_t start, uint64_t end) {
  uint64_t covered = 0;
  for (uint32_t j = 0; j < map.count; ++j) covered += overlap({start, end}, map.r[j]);
  return covered == end - start;
}

conventional_ranges before_start, after_start;
// "volume": the image started gets the launcher's volume as its device.
bool give_volume;


// "hold": every conventional block that could take the placement's first
// allocation is taken from HOLD_KEEP above its start to its end.
void hold_memory() {
  conventional_ranges now;
  if (!snapshot(&now)) {
    say("hold", "bad:map");
    return;
  }
  uint64_t held = 0;
  for (uint32_t i = 0; i < now.count; ++i) {
    const range& r = now.r[i];
    if (r.end - r.start < KERNEL_ALLOCATION_SIZE) continue;
    EFI_PHYSICAL_ADDRESS at = r.start + HOLD_KEEP;
    const UINTN pages = static_cast<UINTN>((r.end - at) / PAGE);
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at) == EFI_SUCCESS)
      held += pages;
  }
  say_hex("held_pages", held);
}

// ---------------------------------------------------------------- tables

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n hex digits from *p into *out; false on a non-digit.
bool hex_value(const char*& p, int n, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const int d = hex_digit(*p++);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// GUID in its text form (8-4-4-4-12), as the firmware stores it.
bool parse_guid(const char*& p, EFI_GUID* guid) {
  uint32_t v = 0;
  if (!hex_value(p, 8, &v) || *p++ != '-') return false;
  guid->Data1 = v;
  if (!hex_value(p, 4, &v) || *p++ != '-') return false;
  guid->Data2 = static_cast<UINT16>(v);
  if (!hex_value(p, 4, &v) || *p++ != '-') return false;
  guid->Data3 = static_cast<UINT16>(v);
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && *p++ != '-') return false;
    if (!hex_value(p, 2, &v)) return false;
    guid->Data4[i] = static_cast<UINT8>(v);
  }
  return true;
}

// "GUID:HEX" (p points past "table=", the word ends at end).
void install_table(const char* p, const char* end) {
  EFI_GUID guid;
  if (!parse_guid(p, &guid) || *p++ != ':' || (end - p) % 2 != 0) {
    say("table", "bad:syntax");
    return;
  }
  const UINTN size = static_cast<UINTN>(end - p) / 2;
  uint8_t* block = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, size ? size : 1,
                                    reinterpret_cast<void**>(&block)) != EFI_SUCCESS) {
    say("table", "bad:pool");
    return;
  }
  for (UINTN i = 0; i < size; ++i) {
    uint32_t v = 0;
    hex_value(p, 2, &v);
    block[i] = static_cast<uint8_t>(v);
  }
  const EFI_STATUS status = boot_services()->InstallConfigurationTable(&guid, block);
  say_hex("table_installed_status", status);
}

// Which of the kernel's tables are installed now, and the processor-state
// record's four words.
void report_tables() {
  struct known {
    char name[16];  // by value: the application has no relocations
    EFI_GUID guid;
  };
  const known tables[] = {
      {"cpu_state", TALVO_EFI_CPU_STATE_TABLE_GUID},
      {"memreserve", TALVO_EFI_MEMRESERVE_TABLE_GUID},
      {"screen_info", TALVO_EFI_SCREEN_INFO_TABLE_GUID},
      {"random_seed", TALVO_EFI_RANDOM_SEED_TABLE_GUID},
      {"tpm_event_log", TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID},
  };
  for (const known& t : tables) {
    const void* table = get_configuration_table(t.guid);
    console_print("LAUNCHER table_%s=%s\n", t.name, table ? "present" : "absent");
  }
  if (const auto* w = static_cast<const uint32_t*>(
          get_configuration_table(TALVO_EFI_CPU_STATE_TABLE_GUID))) {
    console_print("LAUNCHER cpu_state=0x%x,0x%x,0x%x,0x%x\n", w[0], w[1], w[2], w[3]);
  }
}

// ---------------------------------------------------------------- graphics

// "gop": one line per instance, gopN=conout:C,max:M,mode:N,fb:BASE,fbsize:S,
// then gopN_modeI=WIDTH,HEIGHT,FORMAT,RED,GREEN,BLUE,RESERVED,PIXELS_PER_LINE
// (the masks in hex) for every mode whose QueryMode succeeds.
void report_graphics() {
  EFI_BOOT_SERVICES* bs = boot_services();
  UINTN size = 0;
  if (bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    say_hex("gop_handles", 0);
    return;
  }
  EFI_HANDLE* handles = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&handles)) != EFI_SUCCESS ||
      bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                       handles) != EFI_SUCCESS) {
    say("gop_handles", "bad");
    return;
  }
  say_hex("gop_handles", size / sizeof(EFI_HANDLE));
  for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    void* con_out = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                           reinterpret_cast<void**>(&gop)) != EFI_SUCCESS ||
        gop->Mode == nullptr) {
      console_print("LAUNCHER gop%u=bad\n", i);
      continue;
    }
    const bool console = bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &con_out) ==
                         EFI_SUCCESS;
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
    console_print("LAUNCHER gop%u=conout:%u,max:%u,mode:%u,fb:0x%llx,fbsize:0x%x\n", i,
                  console ? 1u : 0u, mode->MaxMode, mode->Mode, mode->FrameBufferBase,
                  mode->FrameBufferSize);
    for (UINT32 m = 0; m < mode->MaxMode; ++m) {
      UINTN info_size = 0;
      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
      if (gop->QueryMode(gop, m, &info_size, &info) != EFI_SUCCESS || info == nullptr) continue;
      const EFI_PIXEL_BITMASK& px = info->PixelInformation;
      console_print("LAUNCHER gop%u_mode%u=%u,%u,%u,0x%x,0x%x,0x%x,0x%x,%u\n", i, m,
                    info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
                    px.RedMask, px.GreenMask, px.BlueMask, px.ReservedMask,
                    info->PixelsPerScanLine);
      bs->FreePool(info);
    }
  }
  bs->FreePool(handles);
}

// "watch": the boot services the image calls are wrapped in place (the
// firmware's own table), so that what the image does to the
// screen-information table shows on the console while it happens.
EFI_STATUS(EFIAPI* firmware_install_table)(const EFI_GUID* guid, void* table);
EFI_STATUS(EFIAPI* firmware_allocate_pool)(EFI_MEMORY_TYPE type, UINTN size, void** buffer);

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

EFI_STATUS EFIAPI watched_install_table(const EFI_GUID* guid, void* table) {
  const EFI_STATUS status = firmware_install_table(guid, table);
  if (guid != nullptr && same_guid(*guid, TALVO_EFI_SCREEN_INFO_TABLE_GUID))
    console_print("LAUNCHER watch_screen_info=%s:0x%x\n", table ? "install" : "remove", status);
  return status;
}

EFI_STATUS EFIAPI watched_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  const EFI_STATUS status = firmware_allocate_pool(type, size, buffer);
  if (type == EfiRuntimeServicesData && size == 64)
    console_print("LAUNCHER watch_runtime_pool=0x%x:0x%x\n", size, status);
  return status;
}

void watch_boot_services() {
  EFI_BOOT_SERVICES* bs = boot_services();
  firmware_install_table = bs->InstallConfigurationTable;
  firmware_allocate_pool = bs->AllocatePool;
  bs->InstallConfigurationTable = watched_install_table;
  bs->AllocatePool = watched_allocate_pool;
  say("watch", "on");
}

// ---------------------------------------------------------------- the image

// The whole file NAME (8-bit) from the launcher's volume into a pool block.
void* read_file(EFI_HANDLE self, const char* name, UINTN* size) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_FILE_PROTOCOL* file = nullptr;
  if (boot_services()->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                      reinterpret_cast<void**>(&loaded)) != EFI_SUCCESS ||
      boot_services()->HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      reinterpret_cast<void**>(&fs)) != EFI_SUCCESS ||
      fs->OpenVolume(fs, &root) != EFI_SUCCESS)
    return nullptr;
  CHAR16 wide[64];
  UINTN n = 0;
  for (; name[n] && n + 1 < 64; ++n) wide[n] = static_cast<CHAR16>(name[n]);
  wide[n] = 0;
  if (root->Open(root, &file, wide, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) return nullptr;
  uint8_t info_buffer[256];
  UINTN info_size = sizeof(info_buffer);
  void* data = nullptr;
  if (file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info_buffer) == EFI_SUCCESS) {
    *size = static_cast<UINTN>(reinterpret_cast<EFI_FILE_INFO*>(info_buffer)->FileSize);
    if (boot_services()->AllocatePool(EfiLoaderData, *size, &data) != EFI_SUCCESS ||
        file->Read(file, size, data) != EFI_SUCCESS)
      data = nullptr;
  }
  file->Close(file);
  root->Close(root);
  return data;
}

// The 8-bit text from begin to end as a NUL-terminated UTF-16 pool block.
CHAR16* widen(const char* begin, const char* end, UINT32* bytes) {
  const UINTN n = static_cast<UINTN>(end - begin);
  CHAR16* wide = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, (n + 1) * 2,
                                    reinterpret_cast<void**>(&wide)) != EFI_SUCCESS)
    return nullptr;
  for (UINTN i = 0; i < n; ++i) wide[i] = static_cast<uint8_t>(begin[i]);
  wide[n] = 0;
  *bytes = static_cast<UINT32>((n + 1) * 2);
  return wide;
}

void launch(EFI_HANDLE self, const char* name, const char* options, const char* options_end) {
  UINTN size = 0;
  void* file = read_file(self, name, &size);
  if (file == nullptr) {
    say("image_read", "bad");
    return;
  }
  say_hex("image_file_size", size);
  EFI_HANDLE child = nullptr;
  EFI_STATUS status = boot_services()->LoadImage(0, self, nullptr, file, size, &child);
  say_hex("load_status", status);
  if (status != EFI_SUCCESS) return;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  boot_services()->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                  reinterpret_cast<void**>(&loaded));
  if (loaded != nullptr && options != nullptr) {
    loaded->LoadOptions = widen(options, options_end, &loaded->LoadOptionsSize);
  }
  if (loaded != nullptr && give_volume) {
    EFI_LOADED_IMAGE_PROTOCOL* own = nullptr;
    if (boot_services()->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                        reinterpret_cast<void**>(&own)) == EFI_SUCCESS)
      loaded->DeviceHandle = own->DeviceHandle;
    else
      say("volume", "bad");
  }
  const uint64_t image_base = loaded ? reinterpret_cast<uint32_t>(loaded->ImageBase) : 0;
  const uint64_t image_end = loaded ? image_base + loaded->ImageSize : 0;
  say_hex("image_base", image_base);
  say_hex("image_size", image_end - image_base);

  const bool have_before = snapshot(&before_start);
  UINTN exit_data_size = 0;
  CHAR16* exit_data = nullptr;
  status = boot_services()->StartImage(child, &exit_data_size, &exit_data);
  const bool have_after = snapshot(&after_start);
  console_print("\n");
  say_hex("start_status", status);
  if (!have_before || !have_after) {
    say("pages", "bad:map");
    return;
  }
  uint64_t first = 0;
  uint64_t by_type[TYPE_COUNT];
  say_hex("pages_lost", pages_lost(before_start, by_type, &first));
  if (first != 0) say_hex("first_lost_block", first);
  for (uint32_t t = 0; t < TYPE_COUNT; ++t) {
    if (by_type[t] != 0) console_print("LAUNCHER pages_lost_type_%u=0x%llx\n", t, by_type[t]);
  }
  // The image's own pages went back to the firmware when it returned.
  say("image_pages_free", range_free(after_start, image_base, (image_end + PAGE - 1) & ~uint64_t{PAGE - 1})
                              ? "ok"
                              : "bad");
  report_tables();
}

bool word_is(const char* p, const char* end, const char* word) {
  for (; p < end && *word; ++p, ++word) {
    if (*p != *word) return false;
  }
  return p == end && *word == 0;
}

bool starts(const char* p, const char* end, const char* prefix, const char** rest) {
  for (; *prefix; ++p, ++prefix) {
    if (p == end || *p != *prefix) return false;
  }
  *rest = p;
  return true;
}

// Started by the boot manager as the removable-media boot file, the
// launcher gets no load options: a file launcher.opt on its volume, when
// there is one, stands in for them (its first word, too, is skipped).
char options_file[512];

const char* options_from_file(EFI_HANDLE self) {
  UINTN size = 0;
  char* data = static_cast<char*>(read_file(self, "launcher.opt", &size));
  if (data == nullptr) return nullptr;
  const bool fits = size < sizeof(options_file);
  for (UINTN i = 0; fits && i < size; ++i)
    options_file[i] = data[i] == '\r' || data[i] == '\n' ? ' ' : data[i];
  options_file[fits ? size : 0] = 0;
  boot_services()->FreePool(data);
  if (!fits) say("options_file", "bad:size");
  return options_file;
}

}  // namespace

// The division helpers of lib/ end here on a zero divisor.
extern "C" void halt_on_division_by_zero() {
  console_print("LAUNCHER division_by_zero=bad\n");
  shut_down();
}

extern "C" EFI_STATUS efi_app_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
  system_table = table;
  console_print("LAUNCHER start\n");
  if (boot_services()->AllocatePool(EfiLoaderData, MAP_BUFFER_SIZE,
                                    reinterpret_cast<void**>(&map_buffer)) != EFI_SUCCESS) {
    say("map_buffer", "bad");
    shut_down();
  }
  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                  reinterpret_cast<void**>(&self));
  uint32_t size = 0;
  const char* line = self ? get_command_line(self, &size) : nullptr;
  if (const char* from_file = options_from_file(image_handle)) line = from_file;
  if (line == nullptr) {
    say("options", "bad");
    shut_down();
  }
  char image_name[64] = {};
  const char* options = nullptr;
  const char* options_end = nullptr;
  const char* p = line;
  bool first_word = true;
  bool return_at_end = false;
  while (*p) {
    while (*p == ' ') ++p;
    const char* w = p;
    while (*p && *p != ' ') ++p;
    if (w == p) break;
    const char* rest = nullptr;
    if (first_word) {
      first_word = false;  // the shell passes the command's own name first
    } else if (word_is(w, p, "--")) {
      while (*p == ' ') ++p;
      options = p;
      while (*p) ++p;
      options_end = p;
    } else if (word_is(w, p, "volume")) {
      give_volume = true;
    } else if (word_is(w, p, "hold")) {
      hold_memory();
    } else if (word_is(w, p, "gop")) {
      report_graphics();
    } else if (word_is(w, p, "watch")) {
      watch_boot_services();
    } else if (word_is(w, p, "leak")) {
      EFI_PHYSICAL_ADDRESS at = 0;
      say_hex("leak_status", boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData,
                                                            LEAK_PAGES, &at));
    } else if (word_is(w, p, "return")) {
      return_at_end = true;
    } else if (starts(w, p, "table=", &rest)) {
      install_table(rest, p);
    } else if (starts(w, p, "image=", &rest) && p - rest < 64) {
      for (int i = 0; rest + i < p; ++i) image_name[i] = rest[i];
    } else {
      say("unknown_word", "bad");
    }
  }
  if (image_name[0] != 0) launch(image_handle, image_name, options, options_end);
  if (return_at_end) {
    console_print("LAUNCHER returning\n");
    return EFI_ABORTED;
  }
  shut_down();
}
