// The screen description left for the kernel: a 64-byte little-endian
// record at fixed offsets, reached through a configuration table.  The
// graphics set-up fills it; the boot sequence allocates, installs and, on
// failure, withdraws it.  Bytes without a field here stay 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stub {

// The record is packed: the two 32-bit words at 0x36 and 0x3A are not
// 4-byte aligned, and the compiler reaches them byte-safely.
struct __attribute__((packed)) screen_info_record {
  uint8_t unused_00[15];
  uint8_t video_type;     // 0x0F: SCREEN_INFO_VIDEO_TYPE_FIRMWARE
  uint8_t unused_10[2];
  uint16_t width;         // 0x12: pixels
  uint16_t height;        // 0x14: pixels
  uint16_t depth;         // 0x16: bits per pixel
  uint32_t base;          // 0x18: frame-buffer base, low 32 bits
  uint32_t size;          // 0x1C: bytes, line_length * height
  uint8_t unused_20[4];
  uint16_t line_length;   // 0x24: bytes per scan line
  uint8_t red_size;       // 0x26
  uint8_t red_pos;        // 0x27
  uint8_t green_size;     // 0x28
  uint8_t green_pos;      // 0x29
  uint8_t blue_size;      // 0x2A
  uint8_t blue_pos;       // 0x2B
  uint8_t rsvd_size;      // 0x2C
  uint8_t rsvd_pos;       // 0x2D
  uint8_t unused_2e[4];
  uint16_t pages;         // 0x32: always 1
  uint8_t unused_34[2];
  uint32_t capabilities;  // 0x36: SCREEN_INFO_CAPABILITIES, | SCREEN_INFO_CAP_64BIT_BASE
  uint32_t ext_base;      // 0x3A: frame-buffer base, upper 32 bits
  uint8_t unused_3e[2];
};

constexpr uint8_t SCREEN_INFO_VIDEO_TYPE_FIRMWARE = 0x70;
constexpr uint32_t SCREEN_INFO_CAPABILITIES = 1;
// Set when the frame buffer lies above 4 GiB: ext_base holds its upper half.
constexpr uint32_t SCREEN_INFO_CAP_64BIT_BASE = 2;

static_assert(sizeof(screen_info_record) == 64, "screen information record size");
static_assert(offsetof(screen_info_record, video_type) == 0x0F, "screen information layout");
static_assert(offsetof(screen_info_record, width) == 0x12, "screen information layout");
static_assert(offsetof(screen_info_record, height) == 0x14, "screen information layout");
static_assert(offsetof(screen_info_record, depth) == 0x16, "screen information layout");
static_assert(offsetof(screen_info_record, base) == 0x18, "screen information layout");
static_assert(offsetof(screen_info_record, size) == 0x1C, "screen information layout");
static_assert(offsetof(screen_info_record, line_length) == 0x24, "screen information layout");
static_assert(offsetof(screen_info_record, red_size) == 0x26, "screen information layout");
static_assert(offsetof(screen_info_record, rsvd_pos) == 0x2D, "screen information layout");
static_assert(offsetof(screen_info_record, pages) == 0x32, "screen information layout");
static_assert(offsetof(screen_info_record, capabilities) == 0x36, "screen information layout");
static_assert(offsetof(screen_info_record, ext_base) == 0x3A, "screen information layout");

}  // namespace stub
