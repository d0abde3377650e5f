#include "stub/services/graphics_output.h"

#include "lib/lib.h"
#include "stub/support/graphics_request.h"
#include "stub/support/console.h"
#include "stub/support/key_wait.h"
#include "stub/support/system_table.h"

namespace stub {
namespace {

typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info;

// The kernel can draw on direct-colour frame buffers only: RGB, BGR or bit
// masks.  The format is compared as a signed number, as the firmware's
// enumeration is.
bool format_usable(EFI_GRAPHICS_PIXEL_FORMAT format) {
  return static_cast<int32_t>(format) <= static_cast<int32_t>(PixelBitMask);
}

uint8_t depth_of(const mode_info& info) {
  const EFI_PIXEL_BITMASK& m = info.PixelInformation;
  return pixel_depth_of_format(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask,
                               m.ReservedMask);
}

// An instance is usable when it describes a current mode in a usable
// format and offers at least one mode.  Without a mode record or its
// information there is nothing to describe, and with a mode count of 0 the
// mode list would announce modes "0-4294967295".
bool has_usable_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  if (gop == nullptr) return false;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  if (mode == nullptr || mode->Info == nullptr || mode->MaxMode == 0) return false;
  return format_usable(mode->Info->PixelFormat);
}

// Queries mode n into *out and frees the firmware's block at once.  A block
// shorter than the mode information record counts as a failed query: its
// fields past the end would be someone else's memory.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t n, mode_info* out) {
  UINTN size = 0;
  mode_info* info = nullptr;
  if (efi_error(gop->QueryMode(gop, n, &size, &info))) return false;
  const bool whole = info != nullptr && size >= sizeof(mode_info);
  if (whole) memcpy(out, info, sizeof(mode_info));
  if (info != nullptr) boot_services()->FreePool(info);
  return whole;
}

// The handle's instance when it is usable, else null.  *console_out tells
// whether the same handle is the console-out device.
EFI_GRAPHICS_OUTPUT_PROTOCOL* usable_instance(EFI_HANDLE handle, const EFI_GUID* proto,
                                              bool* console_out) {
  EFI_BOOT_SERVICES* bs = boot_services();
  void* interface = nullptr;
  if (efi_error(bs->HandleProtocol(handle, proto, &interface))) return nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
  if (!has_usable_current_mode(gop)) return nullptr;
  void* con_out = nullptr;
  *console_out = !efi_error(bs->HandleProtocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &con_out));
  return gop;
}

// The console-out device's instance, else the first usable one, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_instance(const EFI_HANDLE* handles, UINTN count,
                                              const EFI_GUID* proto) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    bool console_out = false;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = usable_instance(handles[i], proto, &console_out);
    if (gop == nullptr) continue;
    if (console_out) return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t n) {
  const uint32_t current = gop->Mode->Mode;
  if (n == current) return current;
  if (n >= gop->Mode->MaxMode) {
    console_print(MSG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_info info;
  if (!query_mode(gop, n, &info)) {
    console_print(MSG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!format_usable(info.PixelFormat)) {
    console_print(MSG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return n;
}

bool matches_requested_resolution(const mode_info& info) {
  const graphics_request_record& r = graphics_request;
  return info.HorizontalResolution == r.width && info.VerticalResolution == r.height &&
         (r.pixel_format < 0 || r.pixel_format == static_cast<int32_t>(info.PixelFormat)) &&
         (r.depth == 0 || r.depth == depth_of(info));
}

// Walks the usable modes other than the current one, in number order,
// while visit(n, info) returns true.
template <typename Visit>
void for_each_other_usable_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, Visit visit) {
  const uint32_t current = gop->Mode->Mode;
  const uint32_t count = gop->Mode->MaxMode;
  for (uint32_t n = 0; n < count; ++n) {
    mode_info info;
    if (n == current || !query_mode(gop, n, &info) || !format_usable(info.PixelFormat)) continue;
    if (!visit(n, info)) return;
  }
}

// The current mode when it has the requested resolution, else the
// lowest-numbered usable mode that has it.
uint32_t resolution_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const uint32_t current = gop->Mode->Mode;
  if (matches_requested_resolution(*gop->Mode->Info)) return current;
  bool found = false;
  uint32_t chosen = current;
  for_each_other_usable_mode(gop, [&](uint32_t n, const mode_info& info) {
    if (!matches_requested_resolution(info)) return true;
    found = true;
    chosen = n;
    return false;
  });
  if (!found) console_print(MSG_ERROR "ERROR: Couldn't find requested mode\n");
  return chosen;
}

// The largest area, then the larger depth, then the earlier candidate: the
// current mode first, then by number.
uint32_t best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const mode_info& current = *gop->Mode->Info;
  uint32_t best = gop->Mode->Mode;
  uint32_t best_area = current.HorizontalResolution * current.VerticalResolution;
  uint8_t best_depth = depth_of(current);
  for_each_other_usable_mode(gop, [&](uint32_t n, const mode_info& info) {
    const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    const uint8_t depth = depth_of(info);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = n;
      best_area = area;
      best_depth = depth;
    }
    return true;
  });
  return best;
}

uint32_t chosen_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  switch (graphics_request.kind) {
    case GRAPHICS_REQUEST_MODE:
      return requested_mode(gop, graphics_request.mode);
    case GRAPHICS_REQUEST_RESOLUTION:
      return resolution_mode(gop);
    case GRAPHICS_REQUEST_AUTO:
      return best_mode(gop);
    case GRAPHICS_REQUEST_LIST:
      list_graphics_modes(gop);
      return gop->Mode->Mode;
    default:
      return gop->Mode->Mode;
  }
}

const char* format_name(EFI_GRAPHICS_PIXEL_FORMAT format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

struct channel {
  uint8_t size, position;
};

void set_channels(screen_info_record* si, channel red, channel green, channel blue,
                  channel reserved) {
  si->red_size = red.size;
  si->red_pos = red.position;
  si->green_size = green.size;
  si->green_pos = green.position;
  si->blue_size = blue.size;
  si->blue_pos = blue.position;
  si->rsvd_size = reserved.size;
  si->rsvd_pos = reserved.position;
}

channel channel_of_mask(uint32_t mask) {
  channel c;
  mask_position_and_width(mask, &c.position, &c.size);
  return c;
}

// Fills the record from the mode in force; the bytes it does not name keep
// the zeros of the allocation.
void describe_mode(screen_info_record* si, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const mode_info& info = *mode->Info;
  const uint64_t base = mode->FrameBufferBase;
  si->video_type = SCREEN_INFO_VIDEO_TYPE_FIRMWARE;
  si->width = static_cast<uint16_t>(info.HorizontalResolution);
  si->height = static_cast<uint16_t>(info.VerticalResolution);
  si->base = static_cast<uint32_t>(base);
  si->ext_base = static_cast<uint32_t>(base >> 32);
  si->capabilities = SCREEN_INFO_CAPABILITIES | (si->ext_base != 0 ? SCREEN_INFO_CAP_64BIT_BASE : 0);
  si->pages = 1;

  uint32_t bits_per_pixel = 32;
  switch (info.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      set_channels(si, {8, 0}, {8, 8}, {8, 16}, {8, 24});
      break;
    case PixelBitMask: {
      const EFI_PIXEL_BITMASK& m = info.PixelInformation;
      set_channels(si, channel_of_mask(m.RedMask), channel_of_mask(m.GreenMask),
                   channel_of_mask(m.BlueMask), channel_of_mask(m.ReservedMask));
      bits_per_pixel = si->red_size + si->green_size + si->blue_size + si->rsvd_size;
      break;
    }
    default:
      set_channels(si, {8, 16}, {8, 8}, {8, 0}, {8, 24});
      break;
  }
  si->depth = static_cast<uint16_t>(bits_per_pixel);
  si->line_length = static_cast<uint16_t>(info.PixelsPerScanLine * bits_per_pixel / 8);
  si->size = static_cast<uint32_t>(si->line_length) * si->height;
}

}  // namespace

uint8_t pixel_depth_of_format(EFI_GRAPHICS_PIXEL_FORMAT format, uint32_t red_mask,
                              uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask) {
  if (format != PixelBitMask) return 32;
  uint8_t position, width;
  mask_position_and_width(red_mask | green_mask | blue_mask | reserved_mask, &position, &width);
  return width;
}

void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width) {
  if (mask == 0) {
    *position = 0;
    *width = 0;
    return;
  }
  const int lowest = __builtin_ctz(mask);
  const int highest = 31 - __builtin_clz(mask);
  *position = static_cast<uint8_t>(lowest);
  *width = static_cast<uint8_t>(highest - lowest + 1);
}

void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  console_print("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < mode->MaxMode; ++i) {
    mode_info info;
    if (!query_mode(gop, i, &info)) continue;
    // "%.0hhu" prints nothing for 0, so only bit-mask modes show a depth.
    const uint8_t depth = info.PixelFormat == PixelBitMask ? depth_of(info) : 0;
    console_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == mode->Mode ? '*' : ' ',
                  format_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
                  info.VerticalResolution, format_name(info.PixelFormat), depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_for_key_or_timeout(MODE_LIST_WAIT_MICROSECONDS, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    console_print(MSG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(MODE_LIST_WAIT_MICROSECONDS);
  }
}

EFI_STATUS setup_graphics_output(screen_info_record* si, const EFI_GUID* proto,
                                 UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES* bs = boot_services();
  void* buffer = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
  if (efi_error(status)) return status;

  // The handle count comes from what this call returned: handles that went
  // away since the caller's size query leave stale words in the buffer.  A
  // returned size beyond the buffer counts only the handles it holds.
  UINTN size = handle_buffer_size;
  EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(buffer);
  status = bs->LocateHandle(ByProtocol, proto, nullptr, &size, handles);
  if (efi_error(status)) {
    bs->FreePool(buffer);
    return status;
  }

  const UINTN listed = size < handle_buffer_size ? size : handle_buffer_size;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_instance(handles, listed / sizeof(EFI_HANDLE), proto);
  if (gop == nullptr) {
    bs->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  const uint32_t chosen = chosen_mode(gop);
  if (chosen != gop->Mode->Mode && efi_error(gop->SetMode(gop, chosen))) {
    console_print(MSG_ERROR "ERROR: Failed to set requested mode\n");
  }
  describe_mode(si, gop->Mode);

  bs->FreePool(buffer);
  return EFI_SUCCESS;
}

}  // namespace stub
