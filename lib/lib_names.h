// Host builds compile the image's string and memory routines under a prefix,
// so that the unit tests can call them beside the host's C library.
#pragma once

#if defined(BOOTIMG_TARGET)
#define LIB_NAME(name) name
#else
#define LIB_NAME(name) bootimg_##name
#endif
