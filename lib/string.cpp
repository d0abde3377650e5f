// String and memory routines with the standard meanings.  Built with
// -fno-builtin and without loop-pattern replacement, so the compiler does not
// turn these loops back into calls of themselves.
#include <stddef.h>
#include <stdint.h>

#include "lib/lib_names.h"

extern "C" {

void* LIB_NAME(memcpy)(void* dest, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  // Word copies when both sides share their alignment: libfdt moves whole
  // trees with this.
  if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
    // Equal low address bits mean that one byte loop aligns both pointers: for 0x1002 and 0x2006
    // it copies two bytes. A short n may run out first.
    while (n != 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
      *d++ = *s++;
      --n;
    }
    auto* dw = reinterpret_cast<uint32_t*>(d);
    const auto* sw = reinterpret_cast<const uint32_t*>(s);
    // Four words are loaded before any is stored, and addresses only rise. memmove relies on this
    // when the destination overlaps the source from below.
    for (; n >= 16; n -= 16) {
      uint32_t a = sw[0], b = sw[1], c = sw[2], e = sw[3];
      dw[0] = a;
      dw[1] = b;
      dw[2] = c;
      dw[3] = e;
      dw += 4;
      sw += 4;
    }
    for (; n >= 4; n -= 4) *dw++ = *sw++;
    d = reinterpret_cast<uint8_t*>(dw);
    s = reinterpret_cast<const uint8_t*>(sw);
  }
  while (n-- != 0) *d++ = *s++;
  return dest;
}

void* LIB_NAME(memmove)(void* dest, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  if (d == s || n == 0) return dest;
  // A forward copy is safe unless the destination starts inside the source.
  if (d < s || d >= s + n) return LIB_NAME(memcpy)(dest, src, n);
  // Here s < d < s + n. With d = s + 2 and n = 4 a forward copy would overwrite s[2] and s[3]
  // before reading them, so the bytes go from the last one down.
  d += n;
  s += n;
  while (n-- != 0) *--d = *--s;
  return dest;
}

void* LIB_NAME(memset)(void* dest, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto byte = static_cast<uint8_t>(c);
  while (n != 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    *d++ = byte;
    --n;
  }
  // Repeats the byte in all four lanes: 0xab becomes 0xabababab. Only the low eight bits of c
  // count, so -1 fills with 0xff.
  const uint32_t word = byte * 0x01010101u;
  auto* dw = reinterpret_cast<uint32_t*>(d);
  for (; n >= 4; n -= 4) *dw++ = word;
  d = reinterpret_cast<uint8_t*>(dw);
  while (n-- != 0) *d++ = byte;
  return dest;
}

int LIB_NAME(memcmp)(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (; n != 0; --n, ++x, ++y) {
    // Bytes compare as unsigned, so 0x80 ranks above 0x7f.
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

void* LIB_NAME(memchr)(const void* s, int c, size_t n) {
  const auto* p = static_cast<const uint8_t*>(s);
  const auto byte = static_cast<uint8_t>(c);
  for (; n != 0; --n, ++p) {
    if (*p == byte) return const_cast<uint8_t*>(p);
  }
  return nullptr;
}

size_t LIB_NAME(strlen)(const char* s) {
  const char* p = s;
  while (*p != '\0') ++p;
  return static_cast<size_t>(p - s);
}

// The bound is tested before the byte is read, so s[max] is not touched and the text needs no
// terminator within max.
size_t LIB_NAME(strnlen)(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

int LIB_NAME(strcmp)(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  // Testing x alone for the end is enough: if y ends first, its zero differs from *x. For "ab" and
  // "abc" the loop stops at 0 against 'c', which gives -1.
  while (*x != '\0' && *x == *y) {
    ++x;
    ++y;
  }
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

int LIB_NAME(strncmp)(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    // The two bytes are equal here, so both strings end together and nothing behind the
    // terminators is read.
    if (*x == '\0') break;
  }
  return 0;
}

char* LIB_NAME(strchr)(const char* s, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the end check, so searching for '\0' finds the terminator itself; strrchr
    // keeps the same order.
    if (*s == ch) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

char* LIB_NAME(strrchr)(const char* s, int c) {
  const char ch = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == ch) last = s;
    if (*s == '\0') return const_cast<char*>(last);
  }
}

char* LIB_NAME(strstr)(const char* haystack, const char* needle) {
  const size_t n = LIB_NAME(strlen)(needle);
  for (;; ++haystack) {
    // strncmp stops at the haystack's terminator, so a needle longer than the rest is no overrun.
    // An empty needle matches at once, even in an empty haystack.
    if (LIB_NAME(strncmp)(haystack, needle, n) == 0) return const_cast<char*>(haystack);
    if (*haystack == '\0') return nullptr;
  }
}

// Digits and letters as strtoul reads them; white space as the C locale
// defines it.
static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every accepted base, so any other character, the terminator included, ends the digit
  // loop.
  return 99;
}

unsigned long LIB_NAME(strtoul)(const char* s, char** end, int base) {
  const char* p = s;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The prefix is skipped only when a hex digit follows. "0x1f" gives 31, while "0xg" gives 0 with
  // end at the 'x'.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading 0 stays in place as a digit, so a lone "0" still counts as a number; "010" gives
    // 8.
    base = p[0] == '0' ? 8 : 10;
  }
  if (base < 2 || base > 36) {
    if (end != nullptr) *end = const_cast<char*>(s);
    return 0;
  }
  const unsigned long max = ~0ul;
  unsigned long value = 0;
  bool overflow = false;
  const char* digits = p;
  for (int d; (d = digit_value(*p)) < base; ++p) {
    const auto b = static_cast<unsigned long>(base);
    // Tested before the multiplication can wrap. With a 32-bit long, base 10 and value 429496729,
    // digit 5 still fits, but digit 6 lowers the limit to 429496728 and overflows. The loop runs
    // on so that end lands behind the last digit.
    if (value > (max - static_cast<unsigned long>(d)) / b) overflow = true;
    value = value * b + static_cast<unsigned long>(d);
  }
  // Without any digit end goes back to the very start, before white space and sign.
  if (end != nullptr) *end = const_cast<char*>(p == digits ? s : p);
  // Overflow wins over the sign: a negative number that is too large also gives the maximum.
  // Otherwise the sign wraps, so "-1" gives the maximum too.
  if (overflow) return max;
  return negative ? 0ul - value : value;
}

}  // extern "C"
