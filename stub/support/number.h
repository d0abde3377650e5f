// Number parsing for option values: the unsigned and signed base parsers,
// one integer of a comma-separated list, a list of integers and ranges, and
// a size with a K/M/G/T/P/E suffix.
#pragma once

#include <stdint.h>

namespace stub {

// Reads digits of the base (0: "0x"/"0X" before a hex digit selects 16, a
// leading "0" selects 8, else 10) up to the first other byte, whose position
// goes to *end when end is not null.  No sign, no white space, no overflow
// check: the value wraps modulo 2^64.  No digit: 0, with *end at s.
uint64_t parse_unsigned(const char* s, const char** end, unsigned base);
// One leading '-' negates the low 32 bits of the unsigned value.
int32_t parse_signed(const char* s, const char** end, unsigned base);

constexpr int LIST_INT_NONE = 0;   // no number
constexpr int LIST_INT_LAST = 1;   // a number, then anything but ',' or '-'
constexpr int LIST_INT_COMMA = 2;  // a number and ',' (consumed)
constexpr int LIST_INT_RANGE = 3;  // a number and '-' (left for the caller)

// Reads one list integer at *cursor (which may be null or point at NUL)
// into *value (which may be null), advancing the cursor.
int parse_list_int(const char** cursor, int32_t* value);

// Fills ints[1] onward with the list's values (ranges "a-b" expanded) and
// ints[0] with their count; with n = 0 it only counts (ints[0] is still
// written).  Only ints[0] to ints[n - 1] are written.  Returns where
// parsing stopped.
const char* parse_int_list(const char* text, int32_t n, int32_t* ints);

// A number (base 0) shifted left by 10, 20, ..., 60 bits for a K, M, G, T,
// P or E suffix (either case), which is consumed.
uint64_t parse_size_with_suffix(const char* text, const char** end);

}  // namespace stub
