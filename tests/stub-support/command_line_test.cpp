// The command line from the load options: where the line ends, UTF-16 to
// UTF-8 sizes, the 1023-byte cut, and the pool buffer it comes in.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "stub/support/cmdline.h"
#include "stub_test.h"

namespace {

using stub::get_command_line;

class StubCommandLine : public stub_test::FirmwareTest {
 protected:
  ~StubCommandLine() override { free(options_); }

  // Puts the units at the very end of a heap block of exactly their size,
  // so that a read past LoadOptionsSize is caught by the address sanitizer.
  void set_options(const std::u16string& units, int64_t size_bytes = -1) {
    free(options_);
    const UINT32 size = size_bytes < 0 ? static_cast<UINT32>(units.size() * 2)
                                       : static_cast<UINT32>(size_bytes);
    options_ = static_cast<CHAR16*>(malloc(size == 0 ? 1 : size));
    memcpy(options_, units.data(), size);
    fw.loaded_image().LoadOptions = options_;
    fw.loaded_image().LoadOptionsSize = size;
  }

  std::string read(uint32_t* size) {
    char* line = get_command_line(&fw.loaded_image(), size);
    EXPECT_NE(line, nullptr);
    if (line == nullptr) return "<none>";
    EFI_MEMORY_TYPE type;
    size_t block_size;
    EXPECT_TRUE(fw.pool_block(line, &type, &block_size));
    EXPECT_EQ(type, EfiLoaderData);
    EXPECT_EQ(block_size, *size);
    return std::string(line);
  }

  CHAR16* options_ = nullptr;
};

TEST_F(StubCommandLine, LineEndsAndSizes) {
  const char16_t high = 0xD83D, low = 0xDE00;
  struct Row {
    std::u16string units;
    int64_t size_bytes;  // -1: all units
    std::string line;
    uint32_t size;
  };
  const Row rows[] = {
      {u"quiet\nnokaslr", -1, "quiet", 6},
      {u"quiet\rnokaslr", -1, "quiet\rnokaslr", 14},
      {std::u16string(u"quiet") + char16_t(0) + u"x", -1, "quiet", 6},
      {u"abc", 5, "ab", 3},  // an odd size drops its last byte
      {u"abc", 1, "", 1},
      {u"", 0, "", 1},
      {u"\u00e9\u20ac", -1, "\xC3\xA9\xE2\x82\xAC", 6},
      {std::u16string(u"x") + high + low, -1, "x\xF0\x9F\x98\x80", 6},
      {std::u16string(u"x") + low, -1, "x\xEF\xBF\xBD", 5},          // lone low surrogate
      {std::u16string(1, high) + u"A", -1, "\xEF\xBF\xBD" "A", 5},     // high then a letter
      {std::u16string(u"ab") + high, -1, "ab", 3},                    // high surrogate last
      // A high surrogate before the line's end counts 3 bytes but cannot be
      // written in them: the text ends 3 bytes short of the size.
      {std::u16string(u"ab") + high + u"\nc", -1, "ab", 6},
      {u"say \"a b\"", -1, "say \"a b\"", 10},
  };
  for (const Row& row : rows) {
    set_options(row.units, row.size_bytes);
    uint32_t size = 0;
    EXPECT_EQ(read(&size), row.line) << stub_test::printable(row.units);
    EXPECT_EQ(size, row.size) << stub_test::printable(row.units);
  }
  EXPECT_EQ(fw.console_output(), u"");
}

TEST_F(StubCommandLine, NoLoadOptionsGiveAnEmptyLine) {
  fw.loaded_image().LoadOptions = nullptr;
  fw.loaded_image().LoadOptionsSize = 40;
  uint32_t size = 0;
  EXPECT_EQ(read(&size), "");
  EXPECT_EQ(size, 1u);
}

TEST_F(StubCommandLine, LongLinesAreCutAtUnquotedWhiteSpace) {
  const std::string message = "EFI stub: ERROR: Command line is too long: truncated to ";
  struct Row {
    std::u16string units;
    std::string line;      // when nothing is cut
    const char* reported;  // the cut length, when the line is cut
  };
  std::u16string words;
  while (words.size() < 1500) words += u"word ";
  std::u16string quoted = u"a " + std::u16string(u"\"") + std::u16string(1100, u'q');
  quoted.replace(500, 1, u" ");  // a blank inside the quotes
  const Row rows[] = {
      {std::u16string(1023, u'a'), std::string(1023, 'a'), nullptr},
      {std::u16string(1024, u'a'), "", "0"},
      {words, "", "1019"},
      // The unit that reaches the limit may itself be the cut.
      {std::u16string(1023, u'a') + u" b", "", "1023"},
      {quoted, "a", "1"},
      {std::u16string(1022, u'a') + u"\u00e9", "", "0"},
  };
  for (const Row& row : rows) {
    fw.clear_console();
    set_options(row.units);
    uint32_t size = 0;
    const std::string line = read(&size);
    std::string expected;
    if (row.reported == nullptr) {
      expected = row.line;
    } else {
      for (size_t i = 0; i < strtoul(row.reported, nullptr, 10); ++i) {
        expected.push_back(static_cast<char>(row.units[i]));
      }
    }
    EXPECT_EQ(line, expected);
    EXPECT_EQ(size, expected.size() + 1);
    const std::u16string shown = fw.console_output();
    if (row.reported == nullptr) {
      EXPECT_EQ(shown, u"");
    } else {
      EXPECT_EQ(stub_test::printable(shown),
                message + row.reported + " bytes\\u000d\\u000a");
    }
  }
}

TEST_F(StubCommandLine, PoolExhaustedGivesNoLineAndLeavesTheSize) {
  set_options(u"quiet");
  fw.fail_pool_allocation(0);
  uint32_t size = 1234;
  EXPECT_EQ(get_command_line(&fw.loaded_image(), &size), nullptr);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

}  // namespace
