// The screen-information table as a kernel uses it: the record must lie in
// runtime-services data of the final memory map, its frame buffer clear of
// what the loader handed over, and a picture drawn from its fields alone
// must come out where and in the colours the test expects: three vertical
// bars, red, green and blue, each a third of the width, over every line.
// The test reads the screen back through QEMU's monitor.
#include "tests/fw-kernel/screen.h"

#include "tests/fw-kernel/fw_report.h"
#include "stub/support/uefi.h"

using namespace fw_report;

namespace {

constexpr uint32_t RECORD_SIZE = 64;
constexpr uint32_t PAGE = 0x1000;

// The kernel runs with the MMU off, where an unaligned load faults on real
// cores: every field is read a byte at a time, and volatile keeps the
// compiler from merging the bytes into one wider load.
struct record_reader {
  const volatile uint8_t* p;
  uint32_t u8(uint32_t at) const { return p[at]; }
  uint32_t u16(uint32_t at) const { return u8(at) | (u8(at + 1) << 8); }
  uint32_t u32(uint32_t at) const { return u16(at) | (u16(at + 2) << 16); }
};

struct channel {
  uint32_t size, position;
  uint32_t full() const { return size == 0 ? 0 : ((0xffffffffu >> (32 - size)) << position); }
};

struct screen {
  uint32_t width, height, bits_per_pixel, line_length, ext_base;
  uint32_t base, size;
  channel red, green, blue;
};

screen read_screen(const record_reader& r) {
  screen s;
  s.width = r.u16(0x12);
  s.height = r.u16(0x14);
  s.bits_per_pixel = r.u16(0x16);
  s.base = r.u32(0x18);
  s.size = r.u32(0x1c);
  s.line_length = r.u16(0x24);
  s.red = {r.u8(0x26), r.u8(0x27)};
  s.green = {r.u8(0x28), r.u8(0x29)};
  s.blue = {r.u8(0x2a), r.u8(0x2b)};
  s.ext_base = r.u32(0x3a);
  return s;
}

struct map_view {
  const uint8_t* base;
  uint32_t count, desc_size;
  const EFI_MEMORY_DESCRIPTOR* at(uint32_t i) const {
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(base + i * desc_size);
  }
};

uint64_t end_of(const EFI_MEMORY_DESCRIPTOR* d) { return d->PhysicalStart + d->NumberOfPages * PAGE; }

// The descriptor holding [start, end) whole, or nullptr.
const EFI_MEMORY_DESCRIPTOR* holder(const map_view& map, uint64_t start, uint64_t end) {
  for (uint32_t i = 0; i < map.count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
    if (d->PhysicalStart <= start && end <= end_of(d)) return d;
  }
  return nullptr;
}

// The first loader code or data region that [start, end) overlaps (the
// kernel, its tree and map live there), or nullptr.
const EFI_MEMORY_DESCRIPTOR* loader_overlap(const map_view& map, uint64_t start, uint64_t end) {
  for (uint32_t i = 0; i < map.count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = map.at(i);
    const bool loader = d->Type == EfiLoaderCode || d->Type == EfiLoaderData;
    if (loader && d->PhysicalStart < end && start < end_of(d)) return d;
  }
  return nullptr;
}

void put_pixel(uint8_t* at, uint32_t bytes, uint32_t value) {
  for (uint32_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bar i holds the columns x with x * 3 / width == i: it starts at
// ceil(i * width / 3).
void draw_bars(const screen& s) {
  const uint32_t bytes = s.bits_per_pixel / 8;
  const uint32_t green_from = (s.width + 2) / 3, blue_from = (2 * s.width + 2) / 3;
  for (uint32_t y = 0; y < s.height; ++y) {
    uint8_t* row = reinterpret_cast<uint8_t*>(s.base + y * s.line_length);
    for (uint32_t x = 0; x < s.width; ++x) {
      const uint32_t colour = x < green_from ? s.red.full()
                              : x < blue_from ? s.green.full()
                                              : s.blue.full();
      put_pixel(row + x * bytes, bytes, colour);
    }
  }
}

}  // namespace

void check_screen_info(const void* record, const uint8_t* map_base, uint32_t map_size,
                       uint32_t desc_size) {
  if (record == nullptr) return;
  const map_view map = {map_base, map_size / desc_size, desc_size};
  const record_reader r = {static_cast<const volatile uint8_t*>(record)};

  begin("screen_info_bytes");
  for (uint32_t i = 0; i < RECORD_SIZE; ++i) {
    put_char("0123456789abcdef"[r.u8(i) >> 4]);
    put_char("0123456789abcdef"[r.u8(i) & 0xf]);
  }
  end_line();

  const uint32_t at = reinterpret_cast<uint32_t>(record);
  const EFI_MEMORY_DESCRIPTOR* d = holder(map, at, at + RECORD_SIZE);
  verdict("screen_info_in_runtime_data",
          d != nullptr && d->Type == EfiRuntimeServicesData && (d->Attribute & EFI_MEMORY_RUNTIME),
          "type", d ? d->Type : 0xffffffffu);

  const screen s = read_screen(r);
  const uint64_t fb_end = uint64_t{s.base} + s.size;
  const EFI_MEMORY_DESCRIPTOR* fb = holder(map, s.base, fb_end);
  begin("screen_fb_memory_type");
  if (fb == nullptr) put_str("none");
  else put_dec(fb->Type);
  end_line();
  const EFI_MEMORY_DESCRIPTOR* clash = loader_overlap(map, s.base, fb_end);
  verdict("screen_fb_clear_of_loader_memory", clash == nullptr, "at",
          clash ? clash->PhysicalStart : 0);

  // Only a frame buffer this kernel can reach and whose lines hold a whole
  // row of whole-byte pixels is drawn on; anything else is a bad record.
  const uint32_t bytes = s.bits_per_pixel / 8;
  const bool drawable = clash == nullptr && s.ext_base == 0 && s.bits_per_pixel % 8 == 0 &&
                        bytes >= 1 && bytes <= 4 && s.width != 0 && s.height != 0 &&
                        s.line_length >= s.width * bytes && fb_end <= 0x100000000ull &&
                        s.size >= s.line_length * s.height;
  verdict("screen_drawable", drawable, "bpp", s.bits_per_pixel);
  if (drawable) draw_bars(s);
}
