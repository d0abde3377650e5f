// The formatting engine: agreement with the C library's snprintf over the
// conversions both have, the engine's own rules where the two differ, and
// the bounded-buffer contract.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "stub/support/format.h"
#include "stub/support/uefi.h"

namespace {

using stub::format_string;

constexpr uint32_t BUF = 64;

struct Case {
  const char* format;
  std::string expected;
  int32_t (*run)(char* buf, uint32_t size);
};

// A case runs its format with its own argument list.
#define CASE(expected, fmt, ...) \
  Case { fmt, expected, [](char* b, uint32_t n) { return format_string(b, n, fmt, __VA_ARGS__); } }

const CHAR16 E_ACUTE[] = {0x00E9, 0};
const CHAR16 E_ACUTE_A[] = {0x00E9, 'a', 0};
const CHAR16 GRINNING[] = {0xD83D, 0xDE00, 0};
const CHAR16 HIGH_THEN_A[] = {0xD83D, 'A', 0};
const CHAR16 LONE_LOW[] = {0xDC00, 0};
const CHAR16 EURO[] = {0x20AC, 0};
const CHAR16 A_E_ACUTE[] = {'a', 0x00E9, 0};

// The engine's own rules, including every place where it parts from the C
// library: "%#x" of 0, pointers, NULL strings, UTF-16, flags on c and s,
// and conversions it does not have.
const Case kOwnRules[] = {
    CASE("  -42/-42  /-0042", "%5d/%-5d/%05d", -42, -42, -42),
    CASE("+5/ 5/+5", "%+d/% d/%+ d", 5, 5, 5),
    CASE("007/     007//0/+", "%.3d/%08.3d/%.0d/%d/%+.0d", 7, 7, 0, 0, 0),
    CASE("-2147483648/4294967295", "%d/%u", INT_MIN, 0xFFFFFFFFu),
    CASE("-9223372036854775808/18446744073709551615", "%lld/%llu", LLONG_MIN, ULLONG_MAX),
    CASE("37777777777/1777777777777777777777", "%o/%llo", 0xFFFFFFFFu, ULLONG_MAX),
    CASE("010/0/0/00000010", "%#o/%#o/%#.0o/%#08o", 8, 0, 0, 8),
    CASE("0xff/0XFF/0x0//0x000000ff/ 0xff", "%#x/%#X/%#x/%#.0x/%#010x/%#5x", 255, 255, 0, 0, 255,
         255),
    CASE("00001234/0x00001234/0000001234/0012//00000005", "%p/%#p/%010p/%.4p/%.0p/%+p",
         (void*)0x1234, (void*)0x1234, (void*)0x1234, (void*)0x12, (void*)0, (void*)5),
    CASE("-32768/32768/-1/255/2345", "%hd/%hu/%hhd/%hhu/%hx", 0x18000, 0x18000, 0x1FF, 0x1FF,
         0x12345),
    CASE("/24", "%.0hhu/%.0hhu", 0, 24),
    CASE("A/    B/C  /    D", "%c/%5c/%-3c/%05c", 'A', 'B', 'C', 'D'),
    CASE("abcdef/abc/  abcdef/abcdef  /  abcdef", "%s/%.3s/%8s/%-8s/%08s", "abcdef", "abcdef",
         "abcdef", "abcdef", "abcdef"),
    CASE("(null)//(null)/(null)/", "%s/%.5s/%.6s/%ls/%.5ls", (char*)0, (char*)0, (char*)0,
         (CHAR16*)0, (CHAR16*)0),
    CASE("    3/3    /007/7", "%*d/%*d/%.*d/%.*d", 5, 3, -5, 3, 3, 7, -1, 7),
    CASE("abcdef/abcdef", "%lls/%hs", "abcdef", "abcdef"),
    CASE("\xC3\xA9//\xC3\xA9", "%ls/%.1ls/%.2ls", E_ACUTE, E_ACUTE_A, E_ACUTE_A),
    CASE("\xF0\x9F\x98\x80/", "%ls/%.3ls", GRINNING, GRINNING),
    CASE("\xEF\xBF\xBD" "A", "%ls", HIGH_THEN_A),
    CASE("", "%.3ls", HIGH_THEN_A),
    CASE("\xEF\xBF\xBD/\xE2\x82\xAC", "%ls/%ls", LONE_LOW, EURO),
    CASE("\xE2\x98\xBA/\xEF\xBF\xBD//    A", "%lc/%lc/%lc/%5lc", 0x263A, 0xD83D, 0, 'A'),
    CASE("\xC3\xA9    /    \xC3\xA9", "%-6ls/%6ls", E_ACUTE, E_ACUTE),
    CASE("100%", "100%%", 0),
    // A conversion the engine does not have ends the output at its '%'.
    CASE("ab", "ab%yc", 0),
    CASE("ab", "ab%", 0),
    CASE("ab", "ab%5%cd", 0),
    CASE("", "%e", 1.0),
    CASE("", "%n", (int*)0),
    CASE("x", "x%zu", (size_t)1),
    CASE("x", "x%hld", 1),
    CASE("x", "x%lhd", 1),
    // 64-bit values whose base-10000 groups carry in every position.
    CASE("4294967296/281474976710656/18446744073709551615/10000000000000000000",
         "%llu/%llu/%llu/%llu", 1ull << 32, 1ull << 48, ULLONG_MAX, 10000000000000000000ull),
    CASE("-1/4294967295/ffffffffffffffff", "%lld/%llu/%llx", -1ll, 0xFFFFFFFFull, ULLONG_MAX),
    // A 64-bit argument after a 32-bit one takes the next aligned pair.
    CASE("7 123456789012345 8", "%d %lld %d", 7, 123456789012345ll, 8),
};

TEST(StubFormat, OwnRules) {
  for (const Case& c : kOwnRules) {
    char buf[2 * BUF];
    memset(buf, 0x55, sizeof buf);
    const int32_t n = c.run(buf, sizeof buf);
    ASSERT_LT(n, static_cast<int32_t>(sizeof buf)) << "format " << c.format;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.expected) << "format " << c.format;
    EXPECT_EQ(n, static_cast<int32_t>(c.expected.size())) << "format " << c.format;
    EXPECT_EQ(buf[n], 0) << "format " << c.format;
  }
}

// Conversions where the engine and the C library agree, run through both.
struct AgreeCase {
  const char* format;
  int32_t (*ours)(char*, uint32_t);
  int (*libc)(char*, size_t);
};

#define AGREE(fmt, ...)                                                                      \
  AgreeCase {                                                                                \
    fmt, [](char* b, uint32_t n) { return format_string(b, n, fmt, __VA_ARGS__); },         \
        [](char* b, size_t n) { return snprintf(b, n, fmt, __VA_ARGS__); }                  \
  }

const AgreeCase kAgree[] = {
    AGREE("%d|%i|%u", -1, 2147483647, 3000000000u),
    AGREE("%-+8d|%+08d|% 08d|%-8d", 12, -12, 12, 7),
    AGREE("%10.4d|%-10.4d|%.10d", -55, 55, 1),
    AGREE("%x|%X|%#x|%#X|%#8x|%-#8x|%#08X", 0xbeef, 0xbeef, 1, 0xabc, 0x1f, 0x1f, 0x1f),
    AGREE("%o|%#o|%#5o|%#.3o|%.0o", 8, 7, 7, 7, 0),
    AGREE("%lld|%llu|%llx|%llo|%#llX", -1234567890123ll, 18446744073709551000ull,
          0x123456789abcdefull, 01234567012345670ull, 0xfeedfacecafeull),
    AGREE("%hd|%hhd|%hu|%hhx", 70000, 200, -1, 0x1ff),
    AGREE("%c%c%c|%3c|%-3c|", 'a', 'b', 'c', 'x', 'y'),
    AGREE("%s|%10s|%-10s|%.2s|%10.2s", "text", "text", "text", "text", "text"),
    AGREE("%*d|%-*d|%.*d|%*.*d", 6, 42, 6, 42, 4, 42, 7, 3, 42),
    AGREE("a%%b%%%d", 1),
};

TEST(StubFormat, AgreesWithCLibrary) {
  for (const AgreeCase& c : kAgree) {
    char ours[BUF], theirs[BUF];
    const int32_t n = c.ours(ours, BUF);
    const int m = c.libc(theirs, BUF);
    EXPECT_EQ(n, m) << c.format;
    EXPECT_STREQ(ours, theirs) << c.format;
  }
}

// Random integer directives: flags, width, precision, qualifier and
// conversion, each against the C library.  Only "%#x"/"%#X" of 0 differ
// (the engine writes the prefix), so alternate hex values are never 0.
TEST(StubFormat, RandomIntegerDirectivesAgreeWithCLibrary) {
  std::mt19937_64 rng(20261227);
  const char* qualifiers[] = {"", "h", "hh", "l", "ll"};
  const char conversions[] = "diouxX";
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string fmt = "%";
    const unsigned flags = rng() % 32;
    if (flags & 1) fmt += '-';
    if (flags & 2) fmt += '+';
    if (flags & 4) fmt += ' ';
    if (flags & 8) fmt += '#';
    if (flags & 16) fmt += '0';
    if (rng() % 2) fmt += std::to_string(rng() % 25);
    if (rng() % 2) fmt += "." + std::to_string(rng() % 25);
    const char* qualifier = qualifiers[rng() % 5];
    fmt += qualifier;
    const char conversion = conversions[rng() % 6];
    fmt += conversion;
    const bool is_signed = conversion == 'd' || conversion == 'i';
    if ((flags & 8) && is_signed) continue;  // '#' with d or i is undefined in C

    uint64_t value = rng();
    switch (rng() % 4) {
      case 0: value &= 0xff; break;
      case 1: value &= 0xffff; break;
      case 2: value = 0; break;
      default: break;
    }
    if ((flags & 8) && (conversion == 'x' || conversion == 'X') && value == 0) value = 1;

    char ours[BUF], theirs[BUF];
    int32_t n;
    int m;
    if (strcmp(qualifier, "ll") == 0) {
      n = format_string(ours, BUF, fmt.c_str(), value);
      m = snprintf(theirs, BUF, fmt.c_str(), value);
    } else {
      const unsigned v32 = static_cast<unsigned>(value);
      if ((flags & 8) && (conversion == 'x' || conversion == 'X') && v32 == 0) continue;
      if ((flags & 8) && (conversion == 'x' || conversion == 'X') &&
          ((qualifier[0] == 'h' && qualifier[1] == 'h' && (v32 & 0xff) == 0) ||
           (qualifier[0] == 'h' && qualifier[1] == 0 && (v32 & 0xffff) == 0))) {
        continue;
      }
      n = format_string(ours, BUF, fmt.c_str(), v32);
      m = snprintf(theirs, BUF, fmt.c_str(), v32);
    }
    ASSERT_EQ(n, m) << fmt << " of " << value;
    ASSERT_STREQ(ours, theirs) << fmt << " of " << value;
  }
}

TEST(StubFormat, SmallBuffersKeepATerminatedPrefix) {
  struct Bounded {
    const char* name;
    uint32_t size;
    int32_t expected_length;
    std::string expected_bytes;  // the first size bytes, or none for size 0
    int32_t (*run)(char*, uint32_t);
  };
  const Bounded cases[] = {
      {"abcdef in 4", 4, 6, std::string("abc\0", 4),
       [](char* b, uint32_t n) { return format_string(b, n, "abcdef"); }},
      {"abcdef in 0", 0, 6, "", [](char* b, uint32_t n) { return format_string(b, n, "abcdef"); }},
      {"abc in 1", 1, 3, std::string("\0", 1),
       [](char* b, uint32_t n) { return format_string(b, n, "abc"); }},
      // A multi-byte character is stored whole or not at all; a NUL marks
      // where it would have begun.
      {"a and e-acute in 3", 3, 3, std::string("a\0\0", 3),
       [](char* b, uint32_t n) { return format_string(b, n, "%ls", A_E_ACUTE); }},
      {"a and e-acute in 4", 4, 3, std::string("a\xC3\xA9\0", 4),
       [](char* b, uint32_t n) { return format_string(b, n, "%ls", A_E_ACUTE); }},
      {"U+1F600 in 4", 4, 4, std::string("\0\x55\x55\0", 4),
       [](char* b, uint32_t n) { return format_string(b, n, "%ls", GRINNING); }},
      {"U+1F600 in 5", 5, 4, std::string("\xF0\x9F\x98\x80\0", 5),
       [](char* b, uint32_t n) { return format_string(b, n, "%ls", GRINNING); }},
      {"%c of 0", 8, 1, std::string("\0\0", 2),
       [](char* b, uint32_t n) { return format_string(b, n, "%c", 0); }},
      {"%3c of 0", 8, 3, std::string("  \0\0", 4),
       [](char* b, uint32_t n) { return format_string(b, n, "%3c", 0); }},
      {"digits cut", 3, 5, std::string("12\0", 3),
       [](char* b, uint32_t n) { return format_string(b, n, "%d", 12345); }},
  };
  for (const Bounded& c : cases) {
    char buf[16];
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(c.run(buf, c.size), c.expected_length) << c.name;
    EXPECT_EQ(std::string(buf, c.expected_bytes.size()), c.expected_bytes) << c.name;
    // Nothing at or beyond size is touched.
    for (uint32_t i = c.size; i < sizeof buf; ++i) {
      if (i >= c.expected_bytes.size()) {
        EXPECT_EQ(buf[i], 0x55) << c.name << " byte " << i;
      }
    }
  }
}

// Load options carry no terminator: with a precision, the walk reads no
// unit beyond it.  The units sit at the very end of a heap block, so any
// read past them is caught by the address sanitizer.
TEST(StubFormat, Utf16PrecisionNeverReadsPastItsUnits) {
  struct Unterminated {
    std::u16string units;
    int precision;
    std::string expected;
  };
  const Unterminated cases[] = {
      {u"abc", 3, "abc"},
      {u"ab\u00e9", 4, "ab\xC3\xA9"},
      {u"a\u20ac", 4, "a\xE2\x82\xAC"},
      {std::u16string(u"a") + char16_t(0xD83D) + char16_t(0xDE00), 5, "a\xF0\x9F\x98\x80"},
      // A high surrogate last: with fewer than 4 bytes of room it is not
      // taken, and the unit after it is never looked at.
      {std::u16string(u"ab") + char16_t(0xD83D), 5, "ab"},
  };
  for (const Unterminated& c : cases) {
    CHAR16* units = static_cast<CHAR16*>(malloc(c.units.size() * 2));
    memcpy(units, c.units.data(), c.units.size() * 2);
    char buf[BUF];
    const int32_t n = format_string(buf, BUF, "%.*ls", c.precision, units);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.expected);
    free(units);
  }
}

TEST(StubFormat, FourDigitHelpers) {
  char digits[8] = "xxxxxxx";
  stub::put_4_digits(digits + 4, 7);
  EXPECT_EQ(std::string(digits, 4), "0007");
  stub::put_4_digits(digits + 4, 9999);
  EXPECT_EQ(std::string(digits, 4), "9999");
  // The reciprocal division is exact up to the largest group sum.
  const uint32_t values[] = {0, 9999, 10000, 123456789, 1125520955, 1128869998};
  for (uint32_t v : values) {
    EXPECT_EQ(stub::put_4_digits_div(digits + 4, v), v / 10000) << v;
    char expected[8];
    snprintf(expected, sizeof expected, "%04u", v % 10000);
    EXPECT_EQ(std::string(digits, 4), expected) << v;
  }
}

}  // namespace
