// The firmware-path test kernel's report lines, for each of its source
// files: "TALVO-FW-KERNEL key=value", written over ARM semihosting.
#pragma once

#include <stdint.h>

namespace fw_kernel {

// One line: begin() starts it with the key (and a suffix glued to it),
// the put_* calls add to the value, end_line() sends it.
void begin(const char* key, const char* suffix = "");
void put_char(char c);
void put_str(const char* s);
void put_hex(uint64_t v);
void end_line();

void report_hex(const char* key, uint64_t value);
void report_word(const char* key, const char* value);

// A verdict: "ok", or "bad" and the detail (a short text and a number);
// each "bad" is counted in the last line.
void verdict(const char* key, bool ok, const char* detail = "", uint64_t value = 0);

// Big-endian cells of the device tree.
uint32_t be32(const void* p);
uint64_t be64(const void* p);

// The initial RAM disk that "/chosen" names, if any (boot_inputs.cpp);
// entry is where the kernel was entered.
void report_initrd(const void* tree, int chosen, uint32_t entry);

}  // namespace fw_kernel
