/*
 * Parses a comma-separated option string into the single global graphics_request. An item is tried
 * as "mode=", then as a resolution, then as one of two whole words. Items are applied from left to
 * right, so a later valid one replaces the kind an earlier one set.
 */
#include "stub/support/graphics_request.h"

#include "lib/lib.h"
#include "stub/support/char_class.h"
#include "stub/support/number.h"
#include "stub/support/strings.h"

namespace stub {

graphics_request_record graphics_request = {};

namespace {

bool ends_item(char c) { return c == ',' || c == 0; }

// The item at p as a resolution: WxH, then "-rgb", "-bgr" or "-DEPTH".
// All numbers are decimal.
bool parse_resolution(const char* p, graphics_request_record* out) {
  if (!is_decimal_digit(*p)) return false;
  const char* end;
  // Base 10 keeps a hexadecimal prefix from being taken: "0x600" reads as width 0 and stops at the
  // x.
  const uint32_t width = static_cast<uint32_t>(parse_unsigned(p, &end, 10));
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return false;
  const uint32_t height = static_cast<uint32_t>(parse_unsigned(end + 1, &end, 10));
  int32_t pixel_format = -1;
  uint8_t depth = 0;
  if (*end == '-') {
    ++end;
    if (starts_with(end, "rgb")) {
      pixel_format = 0;
      end += 3;
    } else if (starts_with(end, "bgr")) {
      pixel_format = 1;
      end += 3;
    } else if (is_decimal_digit(*end)) {
      depth = static_cast<uint8_t>(parse_unsigned(end, &end, 10));
    } else {
      return false;
    }
  }
  // Nothing is stored until the whole item has passed, so "800x600-rgbx" leaves an earlier request
  // intact.
  if (!ends_item(*end)) return false;
  out->kind = GRAPHICS_REQUEST_RESOLUTION;
  out->width = width;
  out->height = height;
  out->pixel_format = pixel_format;
  out->depth = depth;
  return true;
}

bool is_word_item(const char* p, const char* word) {
  // The prefix match comes first and proves that p is at least as long as word, which keeps the
  // index inside the string.
  return starts_with(p, word) && ends_item(p[strlen(word)]);
}

// Applies the item at p when it is valid.
void apply_item(const char* p) {
  if (starts_with(p, "mode=")) {
    const char* end;
    // Base 0 accepts prefixes, so "mode=0x10" and "mode=020" both select 16.
    const uint64_t mode = parse_unsigned(p + 5, &end, 0);
    if (ends_item(*end)) {
      graphics_request.kind = GRAPHICS_REQUEST_MODE;
      graphics_request.mode = static_cast<uint32_t>(mode);
    }
    return;  // a "mode=" item can be nothing else
  }
  if (parse_resolution(p, &graphics_request)) return;
  if (is_word_item(p, "auto")) {
    // Only kind changes here: after "800x600,auto" the width field still holds 800.
    graphics_request.kind = GRAPHICS_REQUEST_AUTO;
  } else if (is_word_item(p, "list")) {
    graphics_request.kind = GRAPHICS_REQUEST_LIST;
  }
}

}  // namespace

void parse_graphics_options(const char* text) {
  for (const char* p = text; *p != 0;) {
    apply_item(p);
    const char* comma = strchr(p, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

}  // namespace stub
