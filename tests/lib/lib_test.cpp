// The image's own string, memory, division and shift routines against the
// host's, including the zero-divisor halt.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/startup/halt_capture.h"

extern "C" {
// The prefix keeps these names apart from the host's own string and memory functions, so one test
// can call both on the same input and compare them.
void* bootimg_memcpy(void*, const void*, size_t);
void* bootimg_memmove(void*, const void*, size_t);
void* bootimg_memset(void*, int, size_t);
int bootimg_memcmp(const void*, const void*, size_t);
void* bootimg_memchr(const void*, int, size_t);
size_t bootimg_strlen(const char*);
size_t bootimg_strnlen(const char*, size_t);
int bootimg_strcmp(const char*, const char*);
int bootimg_strncmp(const char*, const char*, size_t);
char* bootimg_strchr(const char*, int);
char* bootimg_strrchr(const char*, int);
char* bootimg_strstr(const char*, const char*);
unsigned long bootimg_strtoul(const char*, char**, int);

// The two divmod routines hand back both results in one 64-bit value, which the tests read as
// quotient in the low word and remainder in the high word.
uint32_t __aeabi_uidiv(uint32_t, uint32_t);
uint64_t __aeabi_uidivmod(uint32_t, uint32_t);
int32_t __aeabi_idiv(int32_t, int32_t);
uint64_t __aeabi_idivmod(int32_t, int32_t);
uint64_t __aeabi_llsl(uint64_t, int);
uint64_t __aeabi_llsr(uint64_t, int);
int64_t __aeabi_lasr(int64_t, int);
}

namespace {

// The signed test reuses these bit patterns, so 0x80000000 also stands for INT32_MIN and
// 0xffffffff for -1.
const uint32_t kDividends[] = {0u, 1u, 2u, 3u, 7u, 10u, 255u, 256u, 1000u, 65535u, 65536u,
                               0x12345678u, 0x7fffffffu, 0x80000000u, 0x80000001u,
                               0xfffffffeu, 0xffffffffu};
// Zero must stay out of this list: the host's own n / d would be undefined. ZeroDivisorHalts
// covers it instead.
const uint32_t kDivisors[] = {1u, 2u, 3u, 7u, 10u, 16u, 255u, 256u, 0x10001u, 0x12345678u,
                              0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};

TEST(LibDivision, UnsignedMatchesHost) {
  for (uint32_t n : kDividends) {
    for (uint32_t d : kDivisors) {
      EXPECT_EQ(__aeabi_uidiv(n, d), n / d) << n << " / " << d;
      // For example, 1000 by 7 gives 142 remainder 6, packed as 0x000000060000008e.
      const uint64_t qr = __aeabi_uidivmod(n, d);
      EXPECT_EQ(static_cast<uint32_t>(qr), n / d) << n << " / " << d;
      EXPECT_EQ(static_cast<uint32_t>(qr >> 32), n % d) << n << " % " << d;
    }
  }
}

TEST(LibDivision, SignedMatchesHost) {
  for (uint32_t un : kDividends) {
    for (uint32_t ud : kDivisors) {
      const auto n = static_cast<int32_t>(un);
      const auto d = static_cast<int32_t>(ud);
      // INT32_MIN / -1 overflows in C++; the routine's wrapped result is
      // INT32_MIN with remainder 0.
      const bool overflow = n == INT32_MIN && d == -1;
      // The conditional keeps the host from evaluating the overflowing division, which is
      // undefined and may trap. Elsewhere division truncates toward zero and the remainder takes
      // the dividend's sign: -2 by 7 gives 0 remainder -2.
      const int32_t q = overflow ? INT32_MIN : n / d;
      const int32_t r = overflow ? 0 : n % d;
      EXPECT_EQ(__aeabi_idiv(n, d), q) << n << " / " << d;
      const uint64_t qr = __aeabi_idivmod(n, d);
      EXPECT_EQ(static_cast<int32_t>(qr), q) << n << " / " << d;
      EXPECT_EQ(static_cast<int32_t>(qr >> 32), r) << n << " % " << d;
    }
  }
}

TEST(LibDivision, ZeroDivisorHalts) {
  using Call = void (*)();
  const Call calls[] = {
      [] { __aeabi_uidiv(5, 0); },
      [] { __aeabi_uidivmod(5, 0); },
      [] { __aeabi_idiv(-5, 0); },
      [] { __aeabi_idivmod(5, 0); },
  };
  // Each call gets a new capture, set up before the division runs, because the text is compared
  // whole and must hold one message only. A routine that returned normally would fail the throw
  // check.
  for (Call call : calls) {
    HaltCapture capture;
    EXPECT_THROW(call(), HaltCaught);
    EXPECT_EQ(capture.joined(), "\n\nAttempting division by 0!\n\n -- System halted");
  }
}

TEST(LibShift, MatchesHost) {
  const uint64_t values[] = {0, 1, 0x8000000000000000ull, 0x0123456789abcdefull,
                             0xfedcba9876543210ull, ~0ull};
  for (uint64_t v : values) {
    // Counts stop at 63 because shifting a 64-bit value by 64 is undefined on the host. The range
    // includes 0 and both sides of 32, where bits cross from one word to the other.
    for (int s = 0; s < 64; ++s) {
      EXPECT_EQ(__aeabi_llsl(v, s), v << s) << std::hex << v << " << " << s;
      EXPECT_EQ(__aeabi_llsr(v, s), v >> s) << std::hex << v << " >> " << s;
      const auto sv = static_cast<int64_t>(v);
      // The sign bit must be copied down: 0x8000000000000000 shifted by 63 gives -1 here but 1
      // from the logical shift.
      EXPECT_EQ(__aeabi_lasr(sv, s), sv >> s) << std::hex << v << " >>a " << s;
    }
  }
}

TEST(LibMemory, CopiesAndMovesAtEveryAlignment) {
  std::vector<uint8_t> src(96), ours(128), ref(128);
  // The 96 source bytes are all different and none equals the 0xee fill, so a byte copied from the
  // wrong offset or left unwritten shows up.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t so = 0; so < 4; ++so) {
    for (size_t d = 0; d < 4; ++d) {
      // The lengths sit on and beside 4 and 16, and include 0. Comparing the whole buffers also
      // catches writes before d or past d + n; the furthest copy ends at 67 of 128.
      for (size_t n : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 33u, 64u}) {
        std::fill(ours.begin(), ours.end(), 0xee);
        std::fill(ref.begin(), ref.end(), 0xee);
        bootimg_memcpy(ours.data() + d, src.data() + so, n);
        std::memcpy(ref.data() + d, src.data() + so, n);
        EXPECT_EQ(ours, ref) << "memcpy " << so << " " << d << " " << n;
      }
    }
  }
  // Overlapping moves in both directions.
  for (int shift : {-9, -4, -1, 1, 4, 9}) {
    // Starting at 20 keeps the moves inside the 80 bytes: shift -9 writes from 11, and shift 9
    // with 50 bytes ends at 79. With shift 1, a plain forward byte copy would smear the value 20
    // over the destination.
    for (size_t n : {1u, 5u, 32u, 50u}) {
      std::vector<uint8_t> a(80), b(80);
      for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i);
      bootimg_memmove(a.data() + 20 + shift, a.data() + 20, n);
      std::memmove(b.data() + 20 + shift, b.data() + 20, n);
      EXPECT_EQ(a, b) << "memmove shift " << shift << " n " << n;
    }
  }
}

TEST(LibMemory, SetCompareAndSearch) {
  std::vector<uint8_t> a(40, 1), b(40, 1);
  bootimg_memset(a.data() + 3, 0x1ab, 29);  // only the low byte counts
  std::memset(b.data() + 3, 0xab, 29);
  EXPECT_EQ(a, b);
  // The last bytes differ the opposite way from the third ones, so comparing four bytes gives a
  // negative result only if the first difference decides.
  const uint8_t x[] = {1, 2, 3, 0x80}, y[] = {1, 2, 4, 0x01};
  EXPECT_LT(bootimg_memcmp(x, y, 4), 0);
  EXPECT_EQ(bootimg_memcmp(x, y, 2), 0);
  EXPECT_GT(bootimg_memcmp(x + 3, y + 3, 1), 0);  // bytes compare unsigned
  EXPECT_EQ(bootimg_memchr(x, 3, 4), x + 2);
  EXPECT_EQ(bootimg_memchr(x, 3, 2), nullptr);
  EXPECT_EQ(bootimg_memchr(x, 0x180, 4), x + 3);
}

TEST(LibString, MatchesHost) {
  // "\xff" sorts after the letters only when characters compare as unsigned, and "memory" against
  // "memory0" tests a word that is a prefix of the other.
  const char* words[] = {"", "a", "ab", "abc", "abd", "b", "\xff", "memory", "memory0"};
  for (const char* s : words) {
    EXPECT_EQ(bootimg_strlen(s), std::strlen(s));
    for (size_t m : {0u, 1u, 2u, 10u}) EXPECT_EQ(bootimg_strnlen(s, m), strnlen(s, m));
    for (const char* t : words) {
      // The C standard fixes only the sign of a comparison result, so the magnitudes may differ
      // from the host's.
      const auto sign = [](int v) { return (v > 0) - (v < 0); };
      EXPECT_EQ(sign(bootimg_strcmp(s, t)), sign(std::strcmp(s, t))) << s << " " << t;
      // A limit of 0 makes any pair equal, 2 makes "abc" equal "abd", and 9 exceeds the longest
      // word, so the terminator has to end the comparison.
      for (size_t n : {0u, 1u, 2u, 9u})
        EXPECT_EQ(sign(bootimg_strncmp(s, t, n)), sign(std::strncmp(s, t, n))) << s << t << n;
    }
  }
  const char* path = "/a/b/c";
  EXPECT_EQ(bootimg_strchr(path, '/'), path);
  EXPECT_EQ(bootimg_strrchr(path, '/'), path + 4);
  EXPECT_EQ(bootimg_strchr(path, 'x'), nullptr);
  // The terminator counts as part of the string, so searching for it yields its address, not
  // nullptr.
  EXPECT_EQ(bootimg_strchr(path, '\0'), path + 6);
  EXPECT_EQ(bootimg_strrchr(path, '\0'), path + 6);
}

TEST(LibString, StrstrMatchesHost) {
  // "dtbdtb=" and "aab" need the search to resume after a partial match, at offsets 3 and 1. "dtb"
  // ends inside the pattern and gives nullptr, while an empty pattern matches at the start.
  const char* cases[][2] = {
      {"root=/dev/vda dtb=x.dtb", "dtb="}, {"nodtb=1", "dtb="}, {"dtb", "dtb="},
      {"dtbdtb=", "dtb="},                 {"", "dtb="},        {"abc", ""},
      {"aab", "ab"},                       {"dtb=", "dtb="},
  };
  for (const auto& c : cases) {
    const char* host = std::strstr(c[0], c[1]);
    EXPECT_EQ(bootimg_strstr(c[0], c[1]), host) << c[0] << " / " << c[1];
  }
}

TEST(LibString, StrtoulMatchesHost) {
  struct Case {
    const char* text;
    int base;
  };
  // Base 0 takes the base from the prefix, so "0x1F" is 31 and "017" is 15. "-1" wraps to
  // ULONG_MAX, and the longest number saturates there. Whether 4294967296 fits depends on the
  // width of unsigned long, which both sides share.
  const Case cases[] = {{"0", 10},      {"  42xyz", 10}, {"0x1F", 0},   {"0x1F", 16},
                        {"017", 0},     {"-1", 10},      {"+7", 10},    {"zz", 36},
                        {"", 10},       {"x", 16},       {"0x", 16},    {"4294967295", 10},
                        {"4294967296", 10}, {"99999999999999999999999", 10}};
  for (const Case& c : cases) {
    char* ours_end = nullptr;
    char* ref_end = nullptr;
    const unsigned long ours = bootimg_strtoul(c.text, &ours_end, c.base);
    const unsigned long ref = std::strtoul(c.text, &ref_end, c.base);
    EXPECT_EQ(ours, ref) << c.text << " base " << c.base;
    // End positions are compared as offsets into the text. For "" and "x" in base 16 no digit is
    // read, so the end must stay at the start, which the returned 0 alone would not show.
    EXPECT_EQ(ours_end - c.text, ref_end - c.text) << c.text << " base " << c.base;
  }
}

}  // namespace
