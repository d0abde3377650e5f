#include "xz/crc32.h"

#include "xz/xz.h"

extern "C" {
uint32_t crc32_table[256];
}

namespace xz {

namespace {
constexpr uint32_t kPolynomial = 0xEDB88320;
}

void crc32_build_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (kPolynomial & (0u - (r & 1)));
    crc32_table[i] = r;
  }
}

uint32_t crc32_continue(uint32_t previous, const uint8_t* bytes, size_t count) {
  // One table read and one shift per byte: the dependency chain through
  // `c` is the cost, so the table base is held in a local.
  const uint32_t* table = crc32_table;
  uint32_t c = ~previous;
  const uint8_t* end = bytes + count;
  while (bytes != end) c = table[(c ^ *bytes++) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace xz
