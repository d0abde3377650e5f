#include "stub/support/console.h"

#include <stdarg.h>

#include "stub/support/format.h"
#include "stub/support/options.h"
#include "stub/support/system_table.h"
#include "stub/support/utf16.h"

namespace stub {
namespace {

constexpr uint32_t PRINT_BUFFER_SIZE = 256;
// A chunk is flushed once it holds more than 125 units; one character adds
// at most two (CR and LF, or a surrogate pair), so 127 units and the NUL
// fit, and a pair is never split.
constexpr int CHUNK_UNITS = 130;
constexpr int CHUNK_FLUSH_ABOVE = 125;

int leading_ones(uint8_t b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) ++n;
  return n;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence of n bytes at s when it is valid UTF-8 (complete,
// below U+110000, no surrogate, shortest form).
bool decode_sequence(const uint8_t* s, int n, uint32_t* code_point) {
  uint32_t cp = s[0] & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    if (!is_continuation(s[i])) return false;  // a NUL ends the scan here
    cp = cp * 64 + (s[i] & 0x3F);
  }
  if (cp >= 0x110000 || is_surrogate(cp)) return false;
  int bounds = (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000);
  if (bounds != n - 1) return false;
  *code_point = cp;
  return true;
}

}  // namespace

EFI_STATUS console_output_string(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table->ConOut;
  return out->OutputString(out, text);
}

void console_write_utf8(const char* text) {
  CHAR16 chunk[CHUNK_UNITS];
  int i = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint8_t b = *p;
    if (b == '\n') chunk[i++] = '\r';
    int n = leading_ones(b);
    uint32_t cp;
    if (n >= 2 && n <= 4 && decode_sequence(p, n, &cp)) {
      if (cp < 0x10000) {
        chunk[i++] = static_cast<CHAR16>(cp);
      } else {
        chunk[i++] = high_surrogate_of(cp);
        chunk[i++] = low_surrogate_of(cp);
      }
      p += n;
    } else {
      chunk[i++] = b;  // as Latin-1
      ++p;
    }
    if (i > CHUNK_FLUSH_ABOVE || *p == 0) {
      chunk[i] = 0;
      console_output_string(chunk);
      i = 0;
    }
  }
}

int32_t console_print(const char* fmt, ...) {
  const int32_t level = log_level;
  const char* start = fmt;
  if (fmt[0] == MSG_SOH[0]) {
    const char marker = fmt[1];
    if (marker >= '0' && marker <= '7') {
      if (marker - '0' >= level) return 0;
      console_write_utf8("EFI stub: ");
      start = fmt + 2;
    } else if (marker == 'c') {
      if (level < 0) return 0;
      start = fmt + 2;
    } else if (level < 0) {
      return 0;  // not a marker: printed as text below
    }
  } else if (level < 0) {
    return 0;
  }

  char buf[PRINT_BUFFER_SIZE];
  va_list args;
  va_start(args, fmt);
  int32_t length = format_to_buffer(buf, PRINT_BUFFER_SIZE, start, args);
  va_end(args);
  console_write_utf8(buf);
  if (static_cast<uint32_t>(length) > PRINT_BUFFER_SIZE - 1) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

}  // namespace stub
