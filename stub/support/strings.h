// String helpers of the stub beyond the C routines of lib/.
#pragma once

namespace stub {

// 1 when str begins with prefix, else 0.
int starts_with(const char* str, const char* prefix);

}  // namespace stub
