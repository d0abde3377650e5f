#include "xz/crc32.h"

#include "xz/xz.h"

extern "C" {
uint32_t crc32_table[256];
}

namespace xz {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;

inline uint32_t crc32_chain(uint32_t c, const uint32_t* table, const uint8_t* p, size_t n) {
  for (const uint8_t* end = p + n; p != end; ++p) c = table[(c ^ *p) & 0xff] ^ (c >> 8);
  return c;
}

#if !defined(__arm__)
// Below this many bytes one chain is as fast as four and their joining.
constexpr size_t kParallelMin = 4096;

// a * b modulo the polynomial, both reflected (bit 31 is x^0).
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b >> 1) ^ (kPolynomial & (0u - (b & 1)));
  }
  return product;
}

// x^(8n) modulo the polynomial: the effect of n more bytes on a CRC.
uint32_t x_pow_8n_mod_p(size_t n) {
  uint32_t result = 1u << 31;   // x^0
  uint32_t square = 1u << 23;   // x^8
  for (; n != 0; n >>= 1) {
    if (n & 1) result = multiply_mod_p(square, result);
    square = multiply_mod_p(square, square);
  }
  return result;
}

// The CRC of A followed by B from the CRCs of A and of B and B's length.
inline uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, size_t length_b) {
  return multiply_mod_p(x_pow_8n_mod_p(length_b), crc_a) ^ crc_b;
}
#endif

}  // namespace

void crc32_build_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (kPolynomial & (0u - (r & 1)));
    crc32_table[i] = r;
  }
}

#if defined(__arm__)
// A word of the data, read at an aligned address.
typedef uint32_t __attribute__((may_alias, aligned(4))) crc_word;

// One chain, still one table step per byte, but the bytes are taken four at
// a time by aligned word loads (ARMv4 has none unaligned): little-endian,
// the word's low byte comes first, so XOR-ing the word into the CRC feeds
// all four bytes, and each step takes the low byte of what is left.  ARM's
// shifted operands make a step three instructions.
uint32_t crc32_continue(uint32_t previous, const uint8_t* bytes, size_t count) {
  const uint32_t* table = crc32_table;
  uint32_t c = ~previous;
  for (; count != 0 && (reinterpret_cast<uintptr_t>(bytes) & 3) != 0; --count, ++bytes)
    c = table[(c ^ *bytes) & 0xff] ^ (c >> 8);
  const crc_word* w = reinterpret_cast<const crc_word*>(bytes);
  for (; count >= 4; count -= 4) {
    c ^= *w++;
    c = table[c & 0xff] ^ (c >> 8);
    c = table[c & 0xff] ^ (c >> 8);
    c = table[c & 0xff] ^ (c >> 8);
    c = table[c & 0xff] ^ (c >> 8);
  }
  return ~crc32_chain(c, table, reinterpret_cast<const uint8_t*>(w), count);
}
#else
uint32_t crc32_continue(uint32_t previous, const uint8_t* bytes, size_t count) {
  const uint32_t* table = crc32_table;
  if (count < kParallelMin) return ~crc32_chain(~previous, table, bytes, count);

  // One table step per byte, as ever, but over four stretches at once:
  // each chain waits on its own table reads only, so the four overlap.
  // The stretches' CRCs are then joined.
  const size_t q = count / 4;
  const uint8_t* p0 = bytes;
  const uint8_t* p1 = bytes + q;
  const uint8_t* p2 = bytes + 2 * q;
  const uint8_t* p3 = bytes + 3 * q;
  uint32_t c0 = ~previous, c1 = ~0u, c2 = ~0u, c3 = ~0u;
  for (size_t i = 0; i < q; ++i) {
    c0 = table[(c0 ^ p0[i]) & 0xff] ^ (c0 >> 8);
    c1 = table[(c1 ^ p1[i]) & 0xff] ^ (c1 >> 8);
    c2 = table[(c2 ^ p2[i]) & 0xff] ^ (c2 >> 8);
    c3 = table[(c3 ^ p3[i]) & 0xff] ^ (c3 >> 8);
  }
  const size_t last = count - 3 * q;
  c3 = crc32_chain(c3, table, p3 + q, last - q);
  uint32_t crc = crc32_join(~c0, ~c1, q);
  crc = crc32_join(crc, ~c2, q);
  return crc32_join(crc, ~c3, last);
}
#endif

}  // namespace xz
