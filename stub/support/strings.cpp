/*
 * Tests a prefix by comparing only its length, so an empty prefix matches.
 */
#include "stub/support/strings.h"

#include "lib/lib.h"

namespace stub {

int starts_with(const char* str, const char* prefix) {
  return strncmp(str, prefix, strlen(prefix)) == 0;
}

}  // namespace stub
