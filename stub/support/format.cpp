#include "stub/support/format.h"

#include <limits.h>
#include <stddef.h>

#include "lib/lib.h"
#include "stub/support/utf16.h"

namespace stub {
namespace {

// Directive flags.
constexpr uint32_t FLAG_ZERO = 0x01;
constexpr uint32_t FLAG_SIGNED = 0x02;
constexpr uint32_t FLAG_PLUS = 0x04;
constexpr uint32_t FLAG_SPACE = 0x08;
constexpr uint32_t FLAG_LEFT = 0x10;
constexpr uint32_t FLAG_LOWER = 0x20;
constexpr uint32_t FLAG_ALT = 0x40;
constexpr uint32_t FLAG_UTF16 = 0x80;

enum class Qualifier { none, h, hh, l, ll };

// 22 octal digits hold the largest 64-bit value; decimal uses the last 20.
constexpr int DIGIT_BUFFER_SIZE = 22;
constexpr int32_t NO_PRECISION = -1;
constexpr int32_t UNBOUNDED = INT32_MAX;

const char DIGITS[] = "0123456789ABCDEF";

// The output position: a byte is stored only below size, and counted always.
struct Output {
  char* buf;
  uint32_t size;
  uint32_t pos;

  void put(char c) {
    if (pos < size) buf[pos] = c;
    ++pos;
  }
  void repeat(char c, int32_t count) {
    for (int32_t i = 0; i < count; ++i) put(c);
  }
  // A multi-byte character is stored whole, and only when the position
  // after it is still below size, so it never takes the terminator's byte.
  // When it does not fit, a NUL marks its first position; the count then
  // runs to size or past it, so no later byte is stored.
  void put_sequence(const char* bytes, uint32_t count) {
    if (pos + count < size) {
      for (uint32_t i = 0; i < count; ++i) buf[pos + i] = bytes[i];
    } else if (pos < size) {
      buf[pos] = 0;
    }
    pos += count;
  }
};

// One character of a UTF-16 string: the units it takes (0 when the string
// ends here or the character does not fit in `room` bytes), the UTF-8
// bytes it needs and its code point (U+FFFD for an unpaired surrogate).
// A unit is read only while room is left, and the unit after a high
// surrogate only when 4 bytes remain, so the walk never reads past a
// precision that bounds an unterminated string.
struct Utf16Char {
  int units;
  uint32_t bytes;
  uint32_t code_point;
};

Utf16Char next_utf16_char(const uint16_t* s, int32_t room) {
  Utf16Char none = {0, 0, 0};
  if (room <= 0) return none;
  uint32_t u = s[0];
  if (u == 0) return none;
  if (u < 0x80) return {1, 1, u};
  if (u < 0x800) return room >= 2 ? Utf16Char{1, 2, u} : none;
  if (is_high_surrogate(u)) {
    if (room < 4) return none;
    uint32_t low = s[1];
    if (is_low_surrogate(low)) return {2, 4, surrogate_pair_code_point(u, low)};
    return {1, 3, 0xFFFD};
  }
  if (room < 3) return none;
  return {1, 3, is_low_surrogate(u) ? 0xFFFD : u};
}

// How much of a UTF-16 string fits in `limit` UTF-8 bytes: its byte
// length and the units it takes.
struct Utf16Extent {
  int32_t bytes;
  int32_t units;
};

Utf16Extent measure_utf16(const uint16_t* s, int32_t limit) {
  Utf16Extent extent = {0, 0};
  for (;;) {
    Utf16Char c = next_utf16_char(s + extent.units, limit - extent.bytes);
    if (c.units == 0) return extent;
    extent.bytes += static_cast<int32_t>(c.bytes);
    extent.units += c.units;
  }
}

// Writes the measured units as UTF-8.  Each character comes out as the
// measurement took it, and no unit is read that the measurement did not
// read.
void emit_utf16(Output& out, const uint16_t* s, Utf16Extent extent) {
  int32_t units = 0;
  while (units < extent.units) {
    Utf16Char c = next_utf16_char(s + units, UNBOUNDED);
    uint32_t cp = c.code_point;
    if (c.bytes == 1) {
      out.put(static_cast<char>(cp));
    } else {
      static const uint8_t LEAD[5] = {0, 0, 0xC0, 0xE0, 0xF0};
      char seq[4];
      for (uint32_t i = c.bytes - 1; i > 0; --i) {
        seq[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
      }
      seq[0] = static_cast<char>(LEAD[c.bytes] | cp);
      out.put_sequence(seq, c.bytes);
    }
    units += c.units;
  }
}

// Writes v (not 0) in decimal so that the 20 bytes before end hold it with
// leading zeros.  v's four 16-bit parts are regrouped in base 10000 from
// 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656, with 32-bit sums only.
void put_decimal(char* end, uint64_t v) {
  uint32_t d0 = static_cast<uint32_t>(v) & 0xFFFF;
  uint32_t d1 = static_cast<uint32_t>(v) >> 16;
  uint32_t d2 = static_cast<uint32_t>(v >> 32) & 0xFFFF;
  uint32_t d3 = static_cast<uint32_t>(v >> 48);
  uint32_t q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
  q = put_4_digits_div(end, q);
  q = q + 6 * d1 + 9496 * d2 + 7671 * d3;
  q = put_4_digits_div(end - 4, q);
  q = q + 42 * d2 + 4749 * d3;
  q = put_4_digits_div(end - 8, q);
  q = q + 281 * d3;
  q = put_4_digits_div(end - 12, q);
  put_4_digits(end - 16, q);
}

struct Directive {
  uint32_t flags;
  int32_t width;
  int32_t precision;
  Qualifier qualifier;
};

// Spaces before, the body, spaces after: the field of a string or char.
void emit_padded_start(Output& out, const Directive& d, int32_t length) {
  if (!(d.flags & FLAG_LEFT)) out.repeat(' ', d.width - length);
}
void emit_padded_end(Output& out, const Directive& d, int32_t length) {
  if (d.flags & FLAG_LEFT) out.repeat(' ', d.width - length);
}

void emit_string(Output& out, Directive d, const void* arg) {
  int32_t limit = d.precision < 0 ? UNBOUNDED : d.precision;
  const char* text = static_cast<const char*>(arg);
  if (arg == nullptr) {
    // A NULL string reads as the 8-bit text "(null)", which a precision
    // below its length suppresses whole.
    text = (d.precision >= 0 && d.precision < 6) ? "" : "(null)";
    d.flags &= ~FLAG_UTF16;
  }
  if (d.flags & FLAG_UTF16) {
    const uint16_t* units = static_cast<const uint16_t*>(arg);
    Utf16Extent extent = measure_utf16(units, limit);
    emit_padded_start(out, d, extent.bytes);
    emit_utf16(out, units, extent);
    emit_padded_end(out, d, extent.bytes);
    return;
  }
  int32_t length = static_cast<int32_t>(strnlen(text, static_cast<size_t>(limit)));
  emit_padded_start(out, d, length);
  for (int32_t i = 0; i < length; ++i) out.put(text[i]);
  emit_padded_end(out, d, length);
}

uint64_t fetch_integer(va_list* args, Qualifier q, bool is_signed) {
  if (q == Qualifier::ll) return va_arg(*args, uint64_t);
  uint32_t raw = va_arg(*args, uint32_t);
  switch (q) {
    case Qualifier::h:
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(raw)))
                       : static_cast<uint16_t>(raw);
    case Qualifier::hh:
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(raw)))
                       : static_cast<uint8_t>(raw);
    default:
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(raw)))
                       : raw;
  }
}

void emit_integer(Output& out, Directive d, uint64_t v, uint32_t base) {
  char sign = 0;
  if (d.flags & FLAG_SIGNED) {
    if (static_cast<int64_t>(v) < 0) {
      v = 0 - v;
      sign = '-';
    } else if (d.flags & FLAG_PLUS) {
      sign = '+';
    } else if (d.flags & FLAG_SPACE) {
      sign = ' ';
    }
  }

  char digit_buffer[DIGIT_BUFFER_SIZE];
  char* const end = digit_buffer + DIGIT_BUFFER_SIZE;
  char* first = end;
  const char lower = (d.flags & FLAG_LOWER) ? 0x20 : 0;
  if (base == 8) {
    for (; v != 0; v >>= 3) *--first = static_cast<char>('0' + (v & 7));
  } else if (base == 16) {
    for (; v != 0; v >>= 4) *--first = static_cast<char>(DIGITS[v & 15] | lower);
  } else if (v != 0) {
    put_decimal(end, v);
    first = end - 20;
    while (*first == '0') ++first;
  }
  const int32_t digits = static_cast<int32_t>(end - first);

  int32_t n = d.precision >= 0 ? d.precision : 1;
  if (n < digits) n = digits;
  int32_t width = d.width - (sign ? 1 : 0);
  bool prefix = false;
  if (d.flags & FLAG_ALT) {
    if (base == 8 && n == digits) {
      ++n;  // the extra column is the leading 0 of the alternate form
    } else if (base == 16 && n > 0) {
      prefix = true;
      width -= 2;
    }
  }
  if ((d.flags & FLAG_ZERO) && n < width) n = width;

  if (!(d.flags & FLAG_LEFT)) out.repeat(' ', width - n);
  if (sign) out.put(sign);
  if (prefix) {
    out.put('0');
    out.put(static_cast<char>('X' | lower));
  }
  out.repeat('0', n - digits);
  for (char* p = first; p != end; ++p) out.put(*p);
  if (d.flags & FLAG_LEFT) out.repeat(' ', width - n);
}

}  // namespace

void put_4_digits(char* end, uint32_t x) {
  for (int i = 0; i < 3; ++i) {
    uint32_t q = (x * 0xCCD) >> 15;  // x / 10 for x below 16389
    *--end = static_cast<char>('0' + (x - 10 * q));
    x = q;
  }
  *--end = static_cast<char>('0' + x);
}

uint32_t put_4_digits_div(char* end, uint32_t x) {
  uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * 0x346DC5D7u) >> 43);
  put_4_digits(end, x - 10000 * q);
  return q;
}

int32_t read_format_number(const char** fmt, va_list* args) {
  const char* p = *fmt;
  if (*p == '*') {
    *fmt = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  *fmt = p;
  return static_cast<int32_t>(value);
}

int32_t format_to_buffer(char* buf, uint32_t size, const char* fmt, va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  Output out = {buf, size, 0};
  const char* p = fmt;

  for (;;) {
    char c = *p;
    if (c == 0) break;
    if (c != '%') {
      out.put(c);
      ++p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }

    Directive d = {0, 0, NO_PRECISION, Qualifier::none};
    for (;; ++p) {
      if (*p == ' ') d.flags |= FLAG_SPACE;
      else if (*p == '#') d.flags |= FLAG_ALT;
      else if (*p == '+') d.flags |= FLAG_PLUS;
      else if (*p == '-') d.flags |= FLAG_LEFT;
      else if (*p == '0') d.flags |= FLAG_ZERO;
      else break;
    }

    d.width = read_format_number(&p, &args);
    if (d.width < 0) {
      d.flags |= FLAG_LEFT;
      d.width = static_cast<int32_t>(0u - static_cast<uint32_t>(d.width));
    }
    if (d.flags & FLAG_LEFT) d.flags &= ~FLAG_ZERO;

    if (*p == '.') {
      ++p;
      d.precision = read_format_number(&p, &args);
      if (d.precision >= 0) d.flags &= ~FLAG_ZERO;
      else d.precision = NO_PRECISION;
    }

    if (*p == 'h') {
      ++p;
      d.qualifier = Qualifier::h;
      if (*p == 'h') {
        ++p;
        d.qualifier = Qualifier::hh;
      }
    } else if (*p == 'l') {
      ++p;
      d.qualifier = Qualifier::l;
      if (*p == 'l') {
        ++p;
        d.qualifier = Qualifier::ll;
      }
    }

    const char conversion = *p++;
    switch (conversion) {
      case 'c': {
        d.flags &= FLAG_LEFT;
        d.precision = NO_PRECISION;
        int value = va_arg(args, int);
        if (d.qualifier == Qualifier::l) {
          // One unit, terminated, so the walk's look past a high surrogate
          // stays inside the scratch.
          uint16_t unit[2] = {static_cast<uint16_t>(value), 0};
          d.flags |= FLAG_UTF16;
          emit_string(out, d, unit);
        } else {
          emit_padded_start(out, d, 1);
          out.put(static_cast<char>(value));
          emit_padded_end(out, d, 1);
        }
        break;
      }
      case 's': {
        d.flags &= FLAG_LEFT;
        if (d.qualifier == Qualifier::l) d.flags |= FLAG_UTF16;
        emit_string(out, d, va_arg(args, const void*));
        break;
      }
      case 'd':
      case 'i':
        d.flags = (d.flags & ~FLAG_ALT) | FLAG_SIGNED;
        emit_integer(out, d, fetch_integer(&args, d.qualifier, true), 10);
        break;
      case 'u':
        d.flags &= ~(FLAG_ALT | FLAG_PLUS | FLAG_SPACE);
        emit_integer(out, d, fetch_integer(&args, d.qualifier, false), 10);
        break;
      case 'o':
        emit_integer(out, d, fetch_integer(&args, d.qualifier, false), 8);
        break;
      case 'x':
        d.flags |= FLAG_LOWER;
        emit_integer(out, d, fetch_integer(&args, d.qualifier, false), 16);
        break;
      case 'X':
        emit_integer(out, d, fetch_integer(&args, d.qualifier, false), 16);
        break;
      case 'p':
        d.flags |= FLAG_LOWER;
        if (d.precision < 0) d.precision = 8;
        emit_integer(out, d, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16);
        break;
      default:
        // Anything else, a NUL included, ends the output here.
        goto done;
    }
  }

done:
  va_end(args);
  if (size != 0) buf[out.pos < size ? out.pos : size - 1] = 0;
  return static_cast<int32_t>(out.pos);
}

int32_t format_string(char* buf, uint32_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int32_t length = format_to_buffer(buf, size, fmt, args);
  va_end(args);
  return length;
}

}  // namespace stub
