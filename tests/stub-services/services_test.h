// Shared pieces of the stub-services tests: what a leveled message looks
// like on the console, and file contents that tell files apart.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/fakefw/fakefw.h"
#include "tests/stub-support/stub_test.h"

namespace services_test {

// What a loading routine returned, with outputs that start as a value no
// routine writes, so that an output left alone shows.
constexpr uint32_t UNTOUCHED = 0xdeadbeef;
struct LoadResult {
  EFI_STATUS status;
  uint32_t addr = UNTOUCHED;
  uint32_t size = UNTOUCHED;
};

// The console text of one printed leveled message: "EFI stub: ", then the
// text with a carriage return before every line feed.
inline std::u16string leveled_output(const std::string& text) {
  std::string out = "EFI stub: ";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return fakefw::utf16(out.c_str());
}

// size bytes that differ from those of any other seed at most offsets.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return bytes;
}

inline std::vector<uint8_t> memory_at(uint32_t address, size_t size) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(p, p + size);
}

}  // namespace services_test
