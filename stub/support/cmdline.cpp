/*
 * Turns the UTF-16 load options into UTF-8 in two passes: the first measures how many bytes to
 * keep, the second has the formatter's %ls convert that many into a pool buffer of the measured
 * size. Both passes must count alike, an unpaired surrogate taking 3 bytes in each.
 */
#include "stub/support/cmdline.h"

#include "stub/support/char_class.h"
#include "stub/support/console.h"
#include "stub/support/format.h"
#include "stub/support/system_table.h"
#include "stub/support/utf16.h"

namespace stub {
namespace {

// The UTF-8 length of the line in the load options, cut to fit 1023 bytes.
uint32_t command_line_length(const CHAR16* options, uint32_t units) {
  uint32_t len = 0;
  uint32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < units;) {
    const CHAR16 u = options[i];
    if (u == 0 || u == '\n') break;
    if (u <= 0x7F) {
      if (u == '"') {
        quoted = !quoted;
      } else if (!quoted && is_white_space(static_cast<char>(u))) {
        // Taken before the space is counted, so the cut drops it: a space met at length 1023 keeps
        // all 1023 bytes. With no unquoted space so far, the cut is 0.
        cut = len;
      }
      len += 1;
      ++i;
    } else if (u <= 0x7FF) {
      len += 2;
      ++i;
    } else if (is_high_surrogate(u)) {
      if (i + 1 == units) break;  // a last high surrogate ends the line
      if (is_low_surrogate(options[i + 1])) {
        len += 4;
        i += 2;
      } else {
        len += 3;
        ++i;
      }
    } else {
      len += 3;
      ++i;
    }
    if (len > COMMAND_LINE_MAX_LENGTH) {
      console_print(MSG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
      return cut;
    }
  }
  return len;
}

}  // namespace

char* get_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const CHAR16* options = static_cast<const CHAR16*>(image->LoadOptions);
  const uint32_t units = image->LoadOptionsSize / 2;
  const uint32_t len = (options == nullptr || units == 0) ? 0 : command_line_length(options, units);

  char* line = nullptr;
  if (efi_error(boot_services()->AllocatePool(EfiLoaderData, len + 1,
                                              reinterpret_cast<void**>(&line)))) {
    return nullptr;
  }
  // The precision bounds the read, so the options need no terminating NUL. With len 0 even null
  // options give an empty string.
  format_string(line, len + 1, "%.*ls", static_cast<int>(len), options);
  *size = len + 1;
  return line;
}

}  // namespace stub
