// The stub's bounded printf-style formatting engine.  It writes into an
// 8-bit buffer of a given size and never past it, converts UTF-16 strings
// and characters (%ls, %lc) to UTF-8, and turns 64-bit values into decimal
// without any 64-bit division.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace stub {

// Formats into buf, storing only bytes below size and, when size is not 0,
// a terminator at min(length, size - 1).  Returns the length of the whole
// output, whether or not it fitted.
int32_t format_to_buffer(char* buf, uint32_t size, const char* fmt, va_list args);
// %ls and %lc take UTF-16 (CHAR16) arguments, so the compiler's printf
// checks do not apply.
int32_t format_string(char* buf, uint32_t size, const char* fmt, ...);

// Reads a width or precision at *fmt: a run of decimal digits, or '*' which
// takes the next int argument; 0 (nothing consumed) otherwise.
int32_t read_format_number(const char** fmt, va_list* args);

// Stores x (below 10000) as exactly four decimal digits in the four bytes
// before end.
void put_4_digits(char* end, uint32_t x);
// Stores x mod 10000 as four digits before end and returns x / 10000; exact
// for x below 1,128,869,999.
uint32_t put_4_digits_div(char* end, uint32_t x);

}  // namespace stub
