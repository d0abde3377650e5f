#include "stub/support/number.h"

#include <limits.h>

#include "stub/support/char_class.h"

namespace stub {
namespace {

// The value of a digit or hexadecimal letter, or 255 for any other byte.
unsigned digit_value(char c) {
  const uint8_t cls = char_class_table[static_cast<uint8_t>(c)];
  if (cls & CHAR_DIGIT) return static_cast<unsigned>(c - '0');
  if (cls & CHAR_HEX_LETTER) return static_cast<unsigned>((c | 0x20) - 'a' + 10);
  return 255;
}

}  // namespace

uint64_t parse_unsigned(const char* s, const char** end, unsigned base) {
  const char* p = s;
  const bool hex_prefix = p[0] == '0' && (p[1] | 0x20) == 'x' && digit_value(p[2]) < 16;
  if (base == 0) {
    if (hex_prefix) {
      base = 16;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix) {
    p += 2;
  }
  uint64_t value = 0;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) value = value * base + d;
  if (end != nullptr) *end = p;
  return value;
}

int32_t parse_signed(const char* s, const char** end, unsigned base) {
  if (*s == '-') return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_unsigned(s + 1, end, base)));
  return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned(s, end, base)));
}

int parse_list_int(const char** cursor, int32_t* value) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == 0) return LIST_INT_NONE;
  const char* digits = *cursor;
  const bool negative = *digits == '-';
  if (negative) ++digits;
  const char* end;
  uint32_t v = static_cast<uint32_t>(parse_unsigned(digits, &end, 0));
  if (negative) v = 0u - v;
  *cursor = end;
  if (value != nullptr) *value = static_cast<int32_t>(v);
  if (end == digits) return LIST_INT_NONE;
  if (*end == ',') {
    *cursor = end + 1;
    return LIST_INT_COMMA;
  }
  return *end == '-' ? LIST_INT_RANGE : LIST_INT_LAST;
}

const char* parse_int_list(const char* text, int32_t n, int32_t* ints) {
  // The count runs in 64 bits: a range adds its whole length even past the
  // array, and a long range or many of them must not wrap it.
  int64_t i = 1;
  const char* cursor = text;
  while (n == 0 || i < n) {
    int32_t* target = n == 0 ? &ints[0] : &ints[i];
    const int result = parse_list_int(&cursor, target);
    if (result == LIST_INT_NONE) break;
    if (result == LIST_INT_COMMA) {
      ++i;
      continue;
    }
    if (result == LIST_INT_LAST) {
      ++i;
      break;
    }

    // A range: *target holds its start; the end is read without moving the
    // cursor, so the next pass reads it again as an ordinary number.
    ++cursor;
    const int64_t start = *target;
    const int64_t range_end = parse_signed(cursor, nullptr, 0);
    const int64_t room = n == 0 ? 0 : n - i;
    for (int64_t v = start; v != start + room && v < range_end; ++v) {
      target[v - start] = static_cast<int32_t>(v);
    }
    if (range_end - start < 0) break;
    i += range_end - start;
  }
  const int64_t count = i - 1;
  ints[0] = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  return cursor;
}

uint64_t parse_size_with_suffix(const char* text, const char** end) {
  const char* p;
  uint64_t value = parse_unsigned(text, &p, 0);
  unsigned shift = 0;
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) ++p;
  if (end != nullptr) *end = p;
  return value << shift;
}

}  // namespace stub
