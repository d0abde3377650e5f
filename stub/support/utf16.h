// UTF-16 surrogates, for every reader and writer of UTF-16 text in the stub:
// the formatter's "%ls", the command line's length count and the console's
// UTF-8 to UTF-16 conversion.
#pragma once

#include <stdint.h>

namespace stub {

constexpr bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// The code point of a high surrogate followed by a low one.
constexpr uint32_t surrogate_pair_code_point(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The two units of a code point from U+10000 to U+10FFFF.
constexpr uint16_t high_surrogate_of(uint32_t code_point) {
  return static_cast<uint16_t>(0xD800 + ((code_point - 0x10000) >> 10));
}
constexpr uint16_t low_surrogate_of(uint32_t code_point) {
  return static_cast<uint16_t>(0xDC00 | (code_point & 0x3FF));
}

}  // namespace stub
