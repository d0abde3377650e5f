// The screen for the kernel: picks a Graphics Output instance, carries out
// the "video=efifb:" request on it and describes the resulting frame buffer
// in the screen-information record.
#pragma once

#include <stdint.h>

#include "stub/services/screen_info_record.h"
#include "stub/support/uefi.h"
#include "stub/support/uefi/graphics.h"

namespace stub {

// How long the mode list waits for a key, and stalls instead when the
// console cannot be read.
constexpr uint32_t MODE_LIST_WAIT_MICROSECONDS = 10000000;

// Picks the instance (the console-out device's first, else the first with
// a usable current mode), applies graphics_request, sets the chosen mode
// and fills *si from the mode then in force.  handle_buffer_size is what
// the caller's LocateHandle query for *proto reported.  EFI_SUCCESS with
// *si filled, or the failing status (EFI_NOT_FOUND: no usable instance)
// with *si untouched.  Unsatisfiable requests and failing mode calls are
// reported on the console and end in success.
EFI_STATUS setup_graphics_output(screen_info_record* si, const EFI_GUID* proto,
                                 UINTN handle_buffer_size);

// Bits per pixel: for PixelBitMask the span from the lowest to the highest
// bit set in any of the masks (0 without any), for every other format 32.
uint8_t pixel_depth_of_format(EFI_GRAPHICS_PIXEL_FORMAT format, uint32_t red_mask,
                              uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask);

// The lowest set bit of mask and the span from it to the highest, inclusive;
// both 0 for a mask of 0.
void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width);

// Prints every mode of gop that can be queried, marking the current and the
// unusable ones, then waits for a key or MODE_LIST_WAIT_MICROSECONDS.
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);

}  // namespace stub
