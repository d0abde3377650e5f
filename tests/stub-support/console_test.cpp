// Leveled messages and the UTF-8 console writer, against the fake
// firmware's recording ConOut.
#include <string.h>

#include <string>
#include <vector>

#include "stub/support/console.h"
#include "stub_test.h"

namespace {

using fakefw::utf16;
using stub::console_print;
using stub::console_write_utf8;
using stub_test::printable;

class StubConsole : public stub_test::FirmwareTest {};

// A marked message is shown only when log_level is above its level, while unmarked and
// continuation text needs just a level of 0 or more and gets no prefix. The result counts the
// message bytes without marker, prefix or added CR: "ERROR: e\n" gives 9. A \x01 that is not
// followed by a known level is ordinary text, so "\x01" "9rest" is printed whole and counts 6.
TEST_F(StubConsole, LevelsAndMarkers) {
  struct Row {
    int32_t log_level;
    const char* text;
    const char* shown;  // console output, "" for nothing
    int32_t result;
  };
  const Row rows[] = {
      {7, MSG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
      {7, MSG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
      {7, MSG_INFO "info\n", "EFI stub: info\r\n", 5},
      {7, MSG_DEBUG "DEBUG: d\n", "", 0},
      {4, MSG_ERROR "ERROR: e", "EFI stub: ERROR: e", 8},
      {4, MSG_WARNING "WARNING: w", "", 0},
      {4, MSG_INFO "i", "", 0},
      {10, MSG_DEBUG "DEBUG: d", "EFI stub: DEBUG: d", 8},
      {10, "\x01" "0zero", "EFI stub: zero", 4},
      {0, MSG_ERROR "ERROR: e", "", 0},
      {0, "plain", "plain", 5},
      {0, MSG_CONTINUATION "more", "more", 4},
      {0, "\x01" "9rest", "\x01" "9rest", 6},
      {-1, "plain", "", 0},
      {-1, MSG_CONTINUATION "more", "", 0},
      {-1, "\x01" "9rest", "", 0},
      {-1, MSG_ERROR "ERROR: e", "", 0},
      {7, "\x01", "\x01", 1},
      {7, MSG_INFO, "EFI stub: ", 0},
  };
  for (const Row& row : rows) {
    fw.clear_console();
    // The level is a global, so it has to be set before each print.
    stub::log_level = row.log_level;
    EXPECT_EQ(console_print(row.text), row.result) << printable(utf16(row.text)) << " at " << row.log_level;
    EXPECT_EQ(printable(fw.console_output()), printable(utf16(row.shown)))
        << printable(utf16(row.text)) << " at " << row.log_level;
  }
}

// The prefix goes out in a call of its own, so it takes no room from the formatted message.
TEST_F(StubConsole, PrefixIsItsOwnWriteBeforeTheMessage) {
  console_print(MSG_ERROR "ERROR: %d\n", 42);
  ASSERT_EQ(fw.output_calls().size(), 2u);
  EXPECT_EQ(fw.output_calls()[0], u"EFI stub: ");
  EXPECT_EQ(fw.output_calls()[1], u"ERROR: 42\r\n");
}

// The limit of 255 applies to the message alone, not to the prefix. One byte more and the first
// 255 are still shown, followed by the notice, and the result is -1 instead of a length.
TEST_F(StubConsole, MessagesLongerThan255AreCut) {
  const std::string exact(255, 'x');
  EXPECT_EQ(console_print((MSG_INFO + exact).c_str()), 255);
  EXPECT_EQ(fw.console_output(), u"EFI stub: " + std::u16string(255, u'x'));

  fw.clear_console();
  const std::string longer(256, 'y');
  EXPECT_EQ(console_print((MSG_INFO + longer).c_str()), -1);
  EXPECT_EQ(fw.console_output(),
            u"EFI stub: " + std::u16string(255, u'y') + u"[Message truncated]\r\n");

  // The count of a formatted message is what decides, not the format's.
  fw.clear_console();
  // Expands to 299 blanks and the "z", so the 255 units that remain are all blanks. There is no
  // marker and therefore no prefix.
  EXPECT_EQ(console_print("%300s", "z"), -1);
  EXPECT_EQ(fw.console_output(), std::u16string(255, u' ') + u"[Message truncated]\r\n");
}

// A chunk is sent once it holds 126 units, because the next character may need two, as CR LF or as
// a surrogate pair. So 300 letters go out as 126, 126 and 48, and 127 is reached only when a
// two-unit character follows 125 single ones.
TEST_F(StubConsole, ChunksOfAtMost127Units) {
  struct Row {
    std::string text;
    std::vector<size_t> chunks;
  };
  const Row rows[] = {
      {"A\n", {3}},
      {std::string(300, 'a'), {126, 126, 48}},
      {std::string(125, 'a') + "\nb", {127, 1}},
      {std::string(125, 'a') + "\xF0\x9F\x98\x80" "b", {127, 1}},
      {"", {}},
  };
  for (const Row& row : rows) {
    fw.clear_console();
    console_write_utf8(row.text.c_str());
    std::vector<size_t> sizes;
    for (const auto& call : fw.output_calls()) sizes.push_back(call.size());
    EXPECT_EQ(sizes, row.chunks) << row.text.size() << " bytes";
  }
  // The chunk that fills up with a line feed ends in CR, LF.
  fw.clear_console();
  console_write_utf8((std::string(125, 'a') + "\nb").c_str());
  EXPECT_EQ(fw.output_calls()[0].substr(125), u"\r\n");
}

// A byte that does not begin a valid sequence becomes one unit of the same value, and decoding
// resumes at the very next byte: C3 28 gives 00C3 and then '('. Valid characters above U+FFFF
// become surrogate pairs: U+1D800 less 0x10000 is 0xD800, which splits into D836 and DC00. LF
// gains a CR even when one already precedes it, so "\r\n" comes out as CR CR LF.
TEST_F(StubConsole, Utf8ToUtf16) {
  struct Row {
    const char* bytes;
    std::u16string units;
  };
  const Row rows[] = {
      {"\xC3\xA9", {0x00E9}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF0\x9D\xA0\x80", {0xD836, 0xDC00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xC3\x28", {0x00C3, '('}},
      {"\xC0\x80", {0x00C0, 0x0080}},                          // overlong
      {"\xE0\x9F\xBF", {0x00E0, 0x009F, 0x00BF}},              // overlong three bytes
      {"\xED\xA0\x80", {0x00ED, 0x00A0, 0x0080}},              // surrogate
      {"\xF4\x90\x80\x80", {0x00F4, 0x0090, 0x0080, 0x0080}},  // above U+10FFFF
      {"\xE2\x98", {0x00E2, 0x0098}},                          // incomplete at the end
      {"\x80x", {0x0080, 'x'}},                                // stray continuation
      {"\xF8\x88\x80\x80\x80", {0xF8, 0x88, 0x80, 0x80, 0x80}},  // five-byte form
      {"a\r\nb", {'a', '\r', '\r', '\n', 'b'}},
  };
  for (const Row& row : rows) {
    fw.clear_console();
    console_write_utf8(row.bytes);
    EXPECT_EQ(printable(fw.console_output()), printable(row.units)) << printable(utf16(row.bytes));
  }
}

TEST_F(StubConsole, FirmwareErrorsAreIgnored) {
  // The fake still records the text when it returns this status. The 200 letters need two chunks,
  // so finding all of them shows that the second was sent although the first call had failed.
  fw.output_string_status = EFI_DEVICE_ERROR;
  console_write_utf8(std::string(200, 'q').c_str());
  EXPECT_EQ(fw.console_output(), std::u16string(200, u'q'));
}

}  // namespace
