// Freestanding string, memory and number routines of the image.  The image
// links no C library: these are the only definitions of the routines that
// the image's own code, libfdt and the compiler's generated calls use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(BOOTIMG_TARGET)
// Host builds of the portable code use the host's C library.
#include <stdlib.h>
#include <string.h>
#else
extern "C" {

void* memcpy(void* dest, const void* src, size_t n);
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
unsigned long strtoul(const char* s, char** end, int base);

}  // extern "C"
#endif
