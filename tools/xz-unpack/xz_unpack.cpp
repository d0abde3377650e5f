// xz-unpack IN OUT [ROOM]: decodes the .xz file IN with the boot image's XZ
// decoder into a buffer of ROOM bytes (default: the uncompressed size that
// `xz --robot --list` reports) and writes what it unpacked to OUT.  Prints
// the decoder's result and message; exits 0 on success, 1 on a decoder
// error and 2 when it cannot run the decoder at all (a usage error, an
// unreadable input, a room that is not a number or cannot be had).  ROOM is
// decimal or 0x-prefixed hexadecimal.  The room is mapped, not allocated:
// only the pages the decoder writes take memory.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "startup/startup.h"
#include "xz/xz.h"

namespace {

const char* g_message = nullptr;

void record_message(const char* message) { g_message = message; }

bool read_file(const char* path, std::vector<uint8_t>& data) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string shell_quote(const char* s) {
  std::string q = "'";
  for (; *s != '\0'; ++s) {
    if (*s == '\'')
      q += "'\\''";
    else
      q += *s;
  }
  return q + "'";
}

// The "totals" line of `xz --robot --list`: its fifth field is the
// uncompressed size of all streams.
bool room_from_xz_list(const char* path, uint64_t& room) {
  const std::string cmd = "xz --robot --list -- " + shell_quote(path) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[1024];
  bool found = false;
  while (fgets(line, sizeof line, p) != nullptr) {
    if (strncmp(line, "totals\t", 7) != 0) continue;
    char* field = line;
    for (int i = 0; i < 4 && field != nullptr; ++i) {
      field = strchr(field, '\t');
      if (field != nullptr) ++field;
    }
    if (field != nullptr) {
      char* end;
      errno = 0;
      room = strtoull(field, &end, 10);
      found = errno == 0 && end != field;
    }
  }
  return pclose(p) == 0 && found;
}

// Decimal, or hexadecimal after "0x" or "0X"; nothing else (no sign, no
// spaces, no octal), and nothing that overflows 64 bits.
bool parse_room(const char* text, uint64_t& room) {
  uint64_t base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return false;
  room = 0;
  for (; *text != '\0'; ++text) {
    const char c = *text;
    uint64_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint64_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<uint64_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<uint64_t>(c - 'A' + 10);
    else
      return false;
    if (room > (UINT64_MAX - digit) / base) return false;
    room = room * base + digit;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s IN OUT [ROOM]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> input;
  if (!read_file(argv[1], input)) {
    fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[1], strerror(errno));
    return 2;
  }
  if (input.size() > UINT32_MAX) {
    fprintf(stderr, "%s: %s is larger than 4 GiB\n", argv[0], argv[1]);
    return 2;
  }
  uint64_t room = 0;
  if (argc == 4 ? !parse_room(argv[3], room) : !room_from_xz_list(argv[1], room)) {
    fprintf(stderr, "%s: no room given and xz --list cannot tell the unpacked size\n", argv[0]);
    return 2;
  }
  if (room > UINT32_MAX) {
    fprintf(stderr, "%s: room %llu does not fit in 32 bits\n", argv[0],
            static_cast<unsigned long long>(room));
    return 2;
  }

  // The arena, set up as the unpack driver does on the target.
  alignas(8) static uint8_t arena[ARENA_SIZE];
  arena_start = reinterpret_cast<uintptr_t>(arena);
  arena_end = arena_start + ARENA_SIZE;
  arena_next = 0;
  arena_live_count = 0;

  // Anonymous pages read as zero and take memory only once written, so a
  // room much larger than the stream unpacks to costs address space only.
  // At least one page, so that even an empty room has an address.
  const size_t mapped = room > 0 ? static_cast<size_t>(room) : 1;
  void* const map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "%s: cannot map a room of %llu bytes: %s\n", argv[0],
            static_cast<unsigned long long>(room), strerror(errno));
    return 2;
  }
  uint8_t* const output = static_cast<uint8_t*>(map);
  // An empty input file still has an address.
  static const uint8_t no_input = 0;
  const uint8_t* const in = input.empty() ? &no_input : input.data();
  const int result = xz_unpack_buffer(in, static_cast<uint32_t>(input.size()), output,
                                      static_cast<uint32_t>(room), record_message);
  if (result == 0)
    printf("result %d\n", result);
  else
    printf("result %d: %s\n", result, g_message != nullptr ? g_message : "(no message)");

  FILE* out = fopen(argv[2], "wb");
  if (out == nullptr) {
    fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[2], strerror(errno));
    return 2;
  }
  // Only a verified stream has unpacked anything worth keeping.
  const size_t kept = result == 0 ? static_cast<size_t>(room) : 0;
  const bool written = kept == 0 || fwrite(output, 1, kept, out) == kept;
  if (fclose(out) != 0 || !written) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 2;
  }
  return result == 0 ? 0 : 1;
}
