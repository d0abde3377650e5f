/*
 * Turns the kernel command line into the global flags and log level that other code reads.
 * parse_stub_options copies the text into pool memory and walks it with next_parameter, which cuts
 * the copy up by writing NULs into it. Names it knows set a variable at once, an "efi" value is
 * searched word by word with list_has_word, and unknown names are skipped. A later parameter
 * overrides an earlier one that sets the same variable.
 */
#include "stub/support/options.h"

#include "lib/lib.h"
#include "stub/support/char_class.h"
#include "stub/support/graphics_request.h"
#include "stub/support/strings.h"
#include "stub/support/system_table.h"

namespace stub {

int32_t log_level = LOG_LEVEL_DEFAULT;
uint8_t opt_no_randomize = 1;
uint8_t opt_unused_efi_flag = 0;
uint8_t opt_no_initrd = 0;
uint8_t opt_no_chunk = 0;
uint8_t opt_no_virtual_map = 0;
uint8_t opt_disable_pci_dma = 0;

namespace {

// Only this much of the command line is parsed.
constexpr size_t OPTIONS_MAX_LENGTH = 1023;
const char VIDEO_PREFIX[] = "efifb:";

void apply_efi_items(const char* list) {
  // Assigned rather than only set, so with "efi=nochunk efi=novamap" the second list puts
  // opt_no_chunk back to 0.
  opt_no_chunk = static_cast<uint8_t>(list_has_word(list, "nochunk"));
  opt_no_virtual_map = static_cast<uint8_t>(list_has_word(list, "novamap"));
  opt_unused_efi_flag = 0;
  // Without either word the flag keeps its value; with both it ends at 0, whatever their order in
  // the list.
  if (list_has_word(list, "disable_early_pci_dma")) opt_disable_pci_dma = 1;
  if (list_has_word(list, "no_disable_early_pci_dma")) opt_disable_pci_dma = 0;
  if (list_has_word(list, "debug")) log_level = LOG_LEVEL_DEBUG;
}

}  // namespace

char* skip_white_space(char* pos) {
  while (is_white_space(*pos)) ++pos;
  return pos;
}

int list_has_word(const char* list, const char* word) {
  const size_t length = strlen(word);
  for (const char* item = list;;) {
    // The byte after the match must end the item, so "debug" does not match "debugger".
    if (strncmp(item, word, length) == 0 && (item[length] == ',' || item[length] == 0)) return 1;
    item = strchr(item, ',');
    if (item == nullptr) return 0;
    ++item;
  }
}

char* next_parameter(char* pos, char** name, char** value) {
  bool began_with_quote = false;
  bool quoted = false;
  char* start = pos;
  if (*pos == '"') {
    ++start;
    quoted = true;
    began_with_quote = true;
  }

  size_t split = 0;  // index of the splitting '=', 0 for none (index 0 never splits)
  size_t stop = 0;
  for (;; ++stop) {
    const char c = start[stop];
    if (c == 0 || (!quoted && is_white_space(c))) break;
    if (split == 0 && c == '=' && stop > 0) {
      split = stop;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }

  *name = start;
  // The byte before the stop, when there is one: a lone opening quote
  // leaves an empty parameter whose stop is its first byte.
  char* const last = stop > 0 ? start + stop - 1 : nullptr;
  char* val = nullptr;
  if (split != 0) {
    start[split] = 0;
    val = start + split + 1;
    if (*val == '"') {
      ++val;
      // For a="b c" split is 1 and stop is 7, so last is the closing quote at index 6 and the
      // value becomes b c.
      if (*last == '"') *last = 0;
    }
  }
  if (value != nullptr) *value = val;
  if (began_with_quote && last != nullptr && *last == '"') *last = 0;

  char* next = start + stop;
  // Ends the name or value in place; at the final NUL next stays put, so the caller's loop sees
  // the end.
  if (*next != 0) *next++ = 0;
  return skip_white_space(next);
}

int unused_efi_flag_inverse() { return opt_unused_efi_flag ^ 1; }

EFI_STATUS parse_stub_options(const char* cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;

  const size_t length = strnlen(cmdline, OPTIONS_MAX_LENGTH);
  char* copy = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1,
                                                    reinterpret_cast<void**>(&copy));
  if (efi_error(status)) return status;
  memcpy(copy, cmdline, length);
  copy[length] = 0;

  for (char* pos = skip_white_space(copy); *pos != 0;) {
    char* name;
    char* value;
    pos = next_parameter(pos, &name, &value);
    // A bare "--" ends the stub's options, and nothing after it is looked at.
    if (strcmp(name, "--") == 0 && value == nullptr) break;
    if (strcmp(name, "nokaslr") == 0) {
      opt_no_randomize = 1;
    } else if (strcmp(name, "quiet") == 0) {
      log_level = LOG_LEVEL_QUIET;
    } else if (strcmp(name, "noinitrd") == 0) {
      opt_no_initrd = 1;
    } else if (strcmp(name, "efi") == 0 && value != nullptr) {
      apply_efi_items(value);
    } else if (strcmp(name, "video") == 0 && value != nullptr && starts_with(value, VIDEO_PREFIX)) {
      // sizeof counts the NUL, so 7 - 1 = 6 bytes are skipped.
      parse_graphics_options(value + sizeof(VIDEO_PREFIX) - 1);
    }
  }

  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

}  // namespace stub
