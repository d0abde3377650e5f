// The firmware-path test kernel's report lines ("TALVO-FW-KERNEL key=value"),
// written over ARM semihosting; shared by the kernel's check files.
#pragma once

#include <stdint.h>

namespace fw_report {

// A line is begun with its key (and an optional suffix of the key), filled
// with put_*, and sent with end_line.
void begin(const char* key, const char* suffix = "");
void put_char(char c);
void put_str(const char* s);
void put_hex(uint64_t v);
void put_dec(uint32_t v);
void end_line();

void report_hex(const char* key, uint64_t value);
void report_word(const char* key, const char* value);
// "ok", or "bad:<detail>:<value>", counted in the last line's bad=N.
void verdict(const char* key, bool ok, const char* detail = "", uint64_t value = 0);

}  // namespace fw_report
