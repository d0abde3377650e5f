// Classification of the 256 byte values as Latin-1 characters, for the
// command-line, option and number parsers.
#pragma once

#include <stdint.h>

namespace stub {

constexpr uint8_t CHAR_UPPER = 0x01;
constexpr uint8_t CHAR_LOWER = 0x02;
constexpr uint8_t CHAR_DIGIT = 0x04;
constexpr uint8_t CHAR_CONTROL = 0x08;
constexpr uint8_t CHAR_PUNCT = 0x10;
constexpr uint8_t CHAR_SPACE = 0x20;
constexpr uint8_t CHAR_HEX_LETTER = 0x40;
constexpr uint8_t CHAR_HARD_SPACE = 0x80;

extern const uint8_t char_class_table[256];

inline bool is_white_space(char c) {
  return (char_class_table[static_cast<uint8_t>(c)] & CHAR_SPACE) != 0;
}
inline bool is_decimal_digit(char c) {
  return (char_class_table[static_cast<uint8_t>(c)] & CHAR_DIGIT) != 0;
}

}  // namespace stub
