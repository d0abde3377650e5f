// The stub's own options on the kernel command line and the flags they
// set.  The command line itself reaches the kernel unchanged.
#pragma once

#include <stdint.h>

#include "stub/support/uefi.h"

namespace stub {

// Message verbosity: a leveled message prints when its level is below this.
extern int32_t log_level;
constexpr int32_t LOG_LEVEL_DEFAULT = 7;
constexpr int32_t LOG_LEVEL_QUIET = 4;
constexpr int32_t LOG_LEVEL_DEBUG = 10;

extern uint8_t opt_no_randomize;     // "nokaslr"; 1 from the start
extern uint8_t opt_unused_efi_flag;  // cleared by every "efi" value
extern uint8_t opt_no_initrd;        // "noinitrd"
extern uint8_t opt_no_chunk;         // "efi=nochunk"; read by nothing
extern uint8_t opt_no_virtual_map;   // "efi=novamap"
extern uint8_t opt_disable_pci_dma;  // "efi=disable_early_pci_dma"

// Parses the stub's options out of a private copy of the first 1023 bytes
// of cmdline (which may be null).  Returns EFI_SUCCESS, or the status of
// the copy's failed allocation, in which case no flag has changed.
EFI_STATUS parse_stub_options(const char* cmdline);

// Splits the parameter at pos (never white space) in place: *name gets its
// name, *value (when value is not null) the text after its first '=' that
// is not its first byte, or null.  Quotes that open the parameter or its
// value are dropped with their closing partners.  Returns the position of
// the next parameter, or of the terminating NUL.
char* next_parameter(char* pos, char** name, char** value);

// 1 when one item of the comma-separated list equals word, else 0.
int list_has_word(const char* list, const char* word);

char* skip_white_space(char* pos);

// opt_unused_efi_flag XOR 1.
int unused_efi_flag_inverse();

}  // namespace stub
