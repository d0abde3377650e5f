// The compiler's run-time routines for integer division and 64-bit shifts,
// under their ARM EABI names.  ARMv4 has neither a divide instruction nor
// CLZ, so division is done by shift and subtract.  A zero divisor ends in the
// image's halt; the routines' own result for it (0) is never delivered.
#include <stdint.h>

#include "lib/division_hook.h"

namespace {

struct Quotient {
  uint32_t quotient;
  uint32_t remainder;
};

Quotient unsigned_divide(uint32_t n, uint32_t d) {
  uint32_t q = 0;
  uint32_t r = n;
  if (d <= r) {
    // Line the divisor up below the dividend's top bit, then subtract back down.
    uint32_t bit = 1;
    while (d < r && (d & 0x80000000u) == 0) {
      d <<= 1;
      bit <<= 1;
    }
    for (; bit != 0; d >>= 1, bit >>= 1) {
      if (r >= d) {
        r -= d;
        q |= bit;
      }
    }
  }
  return {q, r};
}

uint32_t zero_divisor() {
  halt_on_division_by_zero();
  return 0;
}

uint64_t pack(uint32_t low, uint32_t high) {
  return static_cast<uint64_t>(high) << 32 | low;
}

uint32_t magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

}  // namespace

extern "C" {

uint32_t __aeabi_uidiv(uint32_t n, uint32_t d) {
  if (d == 0) return zero_divisor();
  return unsigned_divide(n, d).quotient;
}

// Quotient in r0, remainder in r1: a 64-bit result is returned in that pair.
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d) {
  if (d == 0) return zero_divisor();
  const Quotient qr = unsigned_divide(n, d);
  return pack(qr.quotient, qr.remainder);
}

int32_t __aeabi_idiv(int32_t n, int32_t d) {
  if (d == 0) return static_cast<int32_t>(zero_divisor());
  const uint32_t q = unsigned_divide(magnitude(n), magnitude(d)).quotient;
  return static_cast<int32_t>((n < 0) != (d < 0) ? 0u - q : q);
}

uint64_t __aeabi_idivmod(int32_t n, int32_t d) {
  if (d == 0) return zero_divisor();
  const Quotient qr = unsigned_divide(magnitude(n), magnitude(d));
  // The quotient truncates toward zero; the remainder takes the dividend's sign.
  const uint32_t q = (n < 0) != (d < 0) ? 0u - qr.quotient : qr.quotient;
  const uint32_t r = n < 0 ? 0u - qr.remainder : qr.remainder;
  return pack(q, r);
}

uint64_t __aeabi_llsl(uint64_t value, int shift) {
  const auto low = static_cast<uint32_t>(value);
  const auto high = static_cast<uint32_t>(value >> 32);
  if (shift <= 0) return value;
  if (shift >= 64) return 0;
  if (shift >= 32) return pack(0, low << (shift - 32));
  return pack(low << shift, high << shift | low >> (32 - shift));
}

uint64_t __aeabi_llsr(uint64_t value, int shift) {
  const auto low = static_cast<uint32_t>(value);
  const auto high = static_cast<uint32_t>(value >> 32);
  if (shift <= 0) return value;
  if (shift >= 64) return 0;
  if (shift >= 32) return pack(high >> (shift - 32), 0);
  return pack(low >> shift | high << (32 - shift), high >> shift);
}

int64_t __aeabi_lasr(int64_t value, int shift) {
  const auto low = static_cast<uint32_t>(value);
  const auto high = static_cast<int32_t>(static_cast<uint64_t>(value) >> 32);
  const uint32_t fill = high < 0 ? 0xffffffffu : 0;
  if (shift <= 0) return value;
  if (shift >= 64) return static_cast<int64_t>(pack(fill, fill));
  if (shift >= 32) {
    const int s = shift - 32;
    const uint32_t h = static_cast<uint32_t>(high);
    return static_cast<int64_t>(pack(s == 0 ? h : (h >> s) | (fill << (32 - s)), fill));
  }
  const auto h = static_cast<uint32_t>(high);
  const uint32_t new_high = (h >> shift) | (fill << (32 - shift));
  return static_cast<int64_t>(pack(low >> shift | h << (32 - shift), new_high));
}

}  // extern "C"
