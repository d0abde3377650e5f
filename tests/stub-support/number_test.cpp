// Number parsing: the base parsers, list integers, integer lists with
// ranges, and sizes with suffixes.
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "stub/support/number.h"
#include "stub_test.h"

namespace {

using namespace stub;

// Runs each number parser over a table of texts and checks both the value and where parsing
// stopped, as an offset from the start of the text. The stop offset shows which characters were
// consumed, which a value of 0 alone cannot tell. The list tests also prefill their outputs with
// sentinels, so that a stored 0 differs from an untouched slot.
TEST(StubNumber, ParseUnsigned) {
  struct Row {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t end;
  };
  // Base 0 picks the base from the prefix: "017" is octal 15, and "019" stops before the 9 with
  // value 1. Base 16 accepts digits with or without "0x", while base 10 reads only the "0" of
  // "0x10".
  const Row rows[] = {
      {"123x", 0, 123, 3},
      {"0x1fG", 0, 0x1f, 4},
      {"0X1F", 0, 0x1f, 4},
      {"0x", 0, 0, 1},  // no hex digit after "0x": the "0" is an octal number
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},
      {"0", 0, 0, 1},
      {"x", 0, 0, 0},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"0x10", 10, 0, 1},
      {"ff", 16, 255, 2},
      {"0xff", 16, 255, 4},
      {"18446744073709551615", 10, ULLONG_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps
  };
  for (const Row& row : rows) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned(row.text, &end, row.base), row.value) << row.text;
    EXPECT_EQ(static_cast<size_t>(end - row.text), row.end) << row.text;
  }
  EXPECT_EQ(parse_signed("-12", nullptr, 0), -12);
  // 4294967295 is 2^32 - 1, which becomes -1 when narrowed to 32 bits.
  EXPECT_EQ(parse_signed("4294967295", nullptr, 0), -1);
  EXPECT_EQ(parse_signed("-0x80000000", nullptr, 0), INT_MIN);
}

TEST(StubNumber, ParseListInt) {
  struct Row {
    const char* text;
    int result;
    int32_t value;  // stored, or the sentinel 99 when nothing is stored
    size_t cursor;  // offset after the call
  };
  // The result is 0 for no number, 1 for a number, 2 when a comma after it was consumed too, and 3
  // when a dash follows. The dash stays unread, so the cursor for "3-5" is 1. For "-x" the sign is
  // consumed and 0 is stored.
  const Row rows[] = {
      {"7,8", 2, 7, 2},
      {"7", 1, 7, 1},
      {"7x", 1, 7, 1},
      {"-3-5", 3, -3, 2},
      {"3-5", 3, 3, 1},
      {"x", 0, 0, 0},
      {"-x", 0, 0, 1},
      {"", 0, 99, 0},
      {"0x10,", 2, 16, 5},
  };
  for (const Row& row : rows) {
    const char* cursor = row.text;
    int32_t value = 99;
    EXPECT_EQ(parse_list_int(&cursor, &value), row.result) << row.text;
    EXPECT_EQ(value, row.value) << row.text;
    EXPECT_EQ(static_cast<size_t>(cursor - row.text), row.cursor) << row.text;
  }
  const char* none = nullptr;
  EXPECT_EQ(parse_list_int(&none, nullptr), 0);
  EXPECT_EQ(parse_list_int(nullptr, nullptr), 0);
  const char* text = "5,";
  EXPECT_EQ(parse_list_int(&text, nullptr), 2);
}

TEST(StubNumber, ParseIntList) {
  struct Row {
    const char* text;
    int32_t n;
    std::vector<int32_t> expected;  // elements 0 to n - 1 (element 0 alone for n <= 0)
    size_t stop;
  };
  // Element 0 receives the count and the numbers follow. With n = 3, "1-4,6" stores 1 and 2, but
  // the range already counts 1 to 3 before its end is read, giving a count of 3 and a stop after
  // the dash. With n = 0 the whole text is only counted. A falling range such as "5-2" ends the
  // parse.
  const Row rows[] = {
      {"1-4,6", 10, {5, 1, 2, 3, 4, 6, -7, -7, -7, -7}, 5},
      {"1-4,6", 0, {5}, 5},
      {"1-4,6", 3, {3, 1, 2}, 2},
      {"5-2,7", 10, {0, 5, -7, -7, -7, -7, -7, -7, -7, -7}, 2},
      {"1,2,3", -1, {0}, 0},
      {"1,2,3", 3, {2, 1, 2}, 4},
      {"1,2,3", 4, {3, 1, 2, 3}, 5},
      {"x", 4, {0, 0, -7, -7}, 0},
      {"", 4, {0, -7, -7, -7}, 0},
      {"-2-1", 8, {4, -2, -1, 0, 1, -7, -7, -7}, 4},
      {"4-4", 8, {1, 4, -7, -7, -7, -7, -7, -7}, 3},
      // Ranges far longer than the array: the count grows by the whole
      // range without the 32-bit arithmetic wrapping.
      {"-2147483648-2147483647", 4, {INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MIN + 2}, 12},
      {"0-2147483647,0-2147483647", 0, {INT32_MAX}, 25},
      {"2147483647-2147483647", 3, {1, INT32_MAX, -7}, 21},
  };
  for (const Row& row : rows) {
    // Sized to exactly the elements the row expects; a remaining -7 marks a slot that was not
    // written.
    std::vector<int32_t> ints(row.expected.size(), -7);
    const char* stop = parse_int_list(row.text, row.n, ints.data());
    EXPECT_EQ(ints, row.expected) << row.text << " with " << row.n;
    EXPECT_EQ(static_cast<size_t>(stop - row.text), row.stop) << row.text << " with " << row.n;
  }
}

TEST(StubNumber, ParseSizeWithSuffix) {
  struct Row {
    const char* text;
    uint64_t value;
    size_t end;
  };
  // Each suffix step multiplies by 1024, so "16E" is 16 * 2^60 = 2^64 and wraps to 0. An unknown
  // letter is left unread, but a lone "K" is consumed even without digits.
  const Row rows[] = {
      {"4K", 4096, 2},
      {"4k", 4096, 2},
      {"1g", 1ull << 30, 2},
      {"0x10M", 16ull << 20, 5},
      {"12", 12, 2},
      {"3E", 3ull << 60, 2},
      {"16E", 0, 3},
      {"2T,", 2ull << 40, 2},
      {"5p", 5ull << 50, 2},
      {"0x2E", 46, 4},  // E is a hex digit after "0x"
      {"7X", 7, 1},
      {"K", 0, 1},
  };
  for (const Row& row : rows) {
    const char* end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(row.text, &end), row.value) << row.text;
    EXPECT_EQ(static_cast<size_t>(end - row.text), row.end) << row.text;
  }
  EXPECT_EQ(parse_size_with_suffix("8M", nullptr), 8ull << 20);
}

}  // namespace
