// The stub's option parser, its parameter splitting with quotes, the item
// lists of "efi", and the byte classes it stands on.
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "stub/support/char_class.h"
#include "stub_test.h"

namespace {

using namespace stub;

// Checks the option parser by comparing a snapshot of its global flags with an expected Flags
// value, so a row also fails when an option changes a flag it should leave alone. The fixture
// resets the flags once per test, and the command-line loop resets them again for each row.
// Further tests cover the working copy's size limit and failures, the splitting of parameters,
// whole-word list lookup and the byte-class table.
struct Flags {
  int32_t log_level;
  uint8_t no_initrd, no_chunk, no_virtual_map, disable_pci_dma, unused_efi_flag, no_randomize;
  uint32_t graphics_kind;

  // A new field must be added here, in current_flags() and in the printer, or a difference in it
  // goes unnoticed or unshown.
  bool operator==(const Flags& o) const {
    return log_level == o.log_level && no_initrd == o.no_initrd && no_chunk == o.no_chunk &&
           no_virtual_map == o.no_virtual_map && disable_pci_dma == o.disable_pci_dma &&
           unused_efi_flag == o.unused_efi_flag && no_randomize == o.no_randomize &&
           graphics_kind == o.graphics_kind;
  }
};

Flags current_flags() {
  Flags f = {};
  f.log_level = log_level;
  f.no_initrd = opt_no_initrd;
  f.no_chunk = opt_no_chunk;
  f.no_virtual_map = opt_no_virtual_map;
  f.disable_pci_dma = opt_disable_pci_dma;
  f.unused_efi_flag = opt_unused_efi_flag;
  f.no_randomize = opt_no_randomize;
  f.graphics_kind = graphics_request.kind;
  return f;
}

// Lets gtest print a mismatch by field. The int() casts are needed because a uint8_t would be
// streamed as a character.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "{log_level " << f.log_level << ", no_initrd " << int(f.no_initrd) << ", no_chunk "
            << int(f.no_chunk) << ", no_virtual_map " << int(f.no_virtual_map)
            << ", disable_pci_dma " << int(f.disable_pci_dma) << ", unused_efi_flag "
            << int(f.unused_efi_flag) << ", no_randomize " << int(f.no_randomize)
            << ", graphics " << f.graphics_kind << "}";
}

// The load-time values, with changes on top.
Flags defaults() { return Flags{7, 0, 0, 0, 0, 0, 1, 0}; }

class StubOptions : public stub_test::FirmwareTest {};

TEST_F(StubOptions, CommandLines) {
  struct Row {
    const char* cmdline;
    Flags expected;
  };
  // Applies one change to a copy of the defaults, so a row names only the flags that differ.
  auto with = [](auto change) {
    Flags f = defaults();
    change(f);
    return f;
  };
  // Of "quiet" (4) and "efi=debug" (10) the later one sets the level. Each "efi=" value clears
  // no_virtual_map first, so "efi=novamap efi=debug" loses it while "efi=novamap,debug" keeps it;
  // disable_pci_dma survives a later "efi=". A bare "--" ends the options, but "--=x" does not.
  // "nokaslr" shows no change because no_randomize is already 1 by default.
  const Row rows[] = {
      {"", defaults()},
      {"quiet", with([](Flags& f) { f.log_level = 4; })},
      {"-- quiet", defaults()},
      {"quiet -- noinitrd", with([](Flags& f) { f.log_level = 4; })},
      {"--=x noinitrd", with([](Flags& f) { f.no_initrd = 1; })},
      {"noinitrd=0", with([](Flags& f) { f.no_initrd = 1; })},
      {"nokaslr", defaults()},
      {"quiet efi=debug", with([](Flags& f) { f.log_level = 10; })},
      {"efi=debug quiet", with([](Flags& f) { f.log_level = 4; })},
      {"efi=novamap efi=debug", with([](Flags& f) { f.log_level = 10; })},
      {"efi=novamap,debug", with([](Flags& f) { f.log_level = 10; f.no_virtual_map = 1; })},
      {"efi=nochunk", with([](Flags& f) { f.no_chunk = 1; })},
      {"efi=disable_early_pci_dma", with([](Flags& f) { f.disable_pci_dma = 1; })},
      {"efi=no_disable_early_pci_dma", defaults()},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults()},
      {"efi=disable_early_pci_dma efi=nochunk", with([](Flags& f) { f.disable_pci_dma = 1; f.no_chunk = 1; })},
      {"efi=disable_early_pci_dmax", defaults()},
      {"efi", defaults()},
      {"EFI=debug QUIET", defaults()},
      {"efi=", defaults()},
      {"\"efi=debug\"", with([](Flags& f) { f.log_level = 10; })},
      {"=quiet", defaults()},
      {"\tquiet\r\n", with([](Flags& f) { f.log_level = 4; })},
      {"x\xA0quiet", with([](Flags& f) { f.log_level = 4; })},
      {"video=efifb", defaults()},
      {"video=efifb:", defaults()},
      {"video=efifb:list", with([](Flags& f) { f.graphics_kind = 4; })},
      {"video=vesafb:list", defaults()},
      {"root=/dev/vda console=ttyAMA0 quiet", with([](Flags& f) { f.log_level = 4; })},
  };
  for (const Row& row : rows) {
    // Flags set by one row would otherwise carry over into the next.
    stub_test::reset_stub_flags();
    opt_unused_efi_flag = 0;
    EXPECT_EQ(parse_stub_options(row.cmdline), EFI_SUCCESS) << row.cmdline;
    EXPECT_EQ(current_flags(), row.expected) << row.cmdline;
  }
  EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(StubOptions, EveryEfiValueClearsTheUnusedFlag) {
  opt_unused_efi_flag = 1;
  EXPECT_EQ(unused_efi_flag_inverse(), 0);
  // Without "=" there is no value, so the flag stays set. The empty value of "efi=" below is
  // enough to clear all three flags.
  parse_stub_options("efi");
  EXPECT_EQ(opt_unused_efi_flag, 1);
  opt_no_virtual_map = 1;
  opt_no_chunk = 1;
  parse_stub_options("efi=");
  EXPECT_EQ(opt_unused_efi_flag, 0);
  EXPECT_EQ(opt_no_virtual_map, 0);
  EXPECT_EQ(opt_no_chunk, 0);
  EXPECT_EQ(unused_efi_flag_inverse(), 1);
}

TEST_F(StubOptions, OnlyTheFirst1023BytesAreParsed) {
  // 1018 filler bytes, a space and "quiet" make 1024 bytes, one more than the parser reads, which
  // leaves "quie". With 1017 filler bytes the text ends at byte 1023 and the word survives.
  const std::string head(1018, 'x');
  parse_stub_options((head + " quiet").c_str());  // "quiet" ends at byte 1024
  EXPECT_EQ(log_level, 7);
  // Cut to "quie": no option.
  parse_stub_options((std::string(1018, 'x') + " quiet noinitrd").c_str());
  EXPECT_EQ(log_level, 7);
  EXPECT_EQ(opt_no_initrd, 0);
  parse_stub_options((std::string(1017, 'x') + " quiet").c_str());  // ends at byte 1023
  EXPECT_EQ(log_level, 4);
  // One request per call. The last text of 1023 bytes plus its terminator needs the same 1024
  // bytes as the cut ones.
  ASSERT_EQ(fw.pool_requests().size(), 3u);
  EXPECT_EQ(fw.pool_requests()[0], 1024u);
  EXPECT_EQ(fw.pool_requests()[2], 1024u);
}

TEST_F(StubOptions, NoCommandLineAndNoPool) {
  EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
  // A null command line succeeds without allocating, so the failure set next hits the "quiet"
  // call.
  EXPECT_TRUE(fw.pool_requests().empty());
  fw.fail_pool_allocation(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_stub_options("quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(log_level, 7);
  // The caller's text is never written.
  const char text[] = "\"efi=debug\" dtb=\"a b\"";
  // The quotes and spaces are where splitting would write terminators if it worked on the caller's
  // text instead of a copy.
  char copy[sizeof text];
  memcpy(copy, text, sizeof text);
  EXPECT_EQ(parse_stub_options(copy), EFI_SUCCESS);
  EXPECT_STREQ(copy, text);
}

TEST_F(StubOptions, NextParameterSplitsAndUnquotes) {
  struct Row {
    const char* text;
    std::vector<std::pair<std::string, std::string>> params;  // value "<none>" for none
  };
  // Stands for a null value, which "a" yields, as opposed to the empty value of "a=".
  const std::string none = "<none>";
  // The first "=" that is not at the start splits name from value, so "a==b" gives "=b" and
  // "=quiet" is all name. A closing quote is dropped only along with its opening one: a=b" keeps
  // it, and "a"=b loses just the first. Quotes inside a word still protect spaces but stay in the
  // name.
  const Row rows[] = {
      {"a b", {{"a", none}, {"b", none}}},
      {"a=1 b= c", {{"a", "1"}, {"b", ""}, {"c", none}}},
      {"\"efi=debug\"", {{"efi", "debug"}}},
      {"dtb=\"a b\" x", {{"dtb", "a b"}, {"x", none}}},
      {"=quiet", {{"=quiet", none}}},
      {"a==b", {{"a", "=b"}}},
      {"a=\"b", {{"a", "b"}}},
      {"a=b\"", {{"a", "b\""}}},
      {"\"a b\" c", {{"a b", none}, {"c", none}}},
      {"\"a\"=b", {{"a\"", "b"}}},
      {"x\"y z\"w v", {{"x\"y z\"w", none}, {"v", none}}},
      {"a\tb\rc\xA0" "d", {{"a", none}, {"b", none}, {"c", none}, {"d", none}}},
      // A lone quote is an empty parameter, and nothing before it is touched.
      {"\"", {{"", none}}},
      {"\"\"", {{"", none}}},
      {"a=\"", {{"a", ""}}},
  };
  for (const Row& row : rows) {
    std::vector<char> storage(1, '#');  // a guard byte before the text
    // The + 1 copies the terminator, which ends the loop below.
    storage.insert(storage.end(), row.text, row.text + strlen(row.text) + 1);
    char* pos = skip_white_space(storage.data() + 1);
    std::vector<std::pair<std::string, std::string>> got;
    while (*pos != 0) {
      char* name;
      char* value;
      char* next = next_parameter(pos, &name, &value);
      // Each call must move forward; stopping the test here prevents an endless loop.
      ASSERT_GT(next, pos) << row.text;
      // Name and value point into the buffer being split, so they are copied out as strings.
      got.emplace_back(name, value ? value : none);
      pos = next;
    }
    EXPECT_EQ(got, row.params) << row.text;
    EXPECT_EQ(storage[0], '#') << row.text;
  }
}

TEST_F(StubOptions, ListHasWholeWordsOnly) {
  struct Row {
    const char* list;
    const char* word;
    int expected;
  };
  // A match must be bounded by commas or the ends of the list. "disable_early_pci_dma" therefore
  // does not match inside its "no_" form, nor "debug" inside "debugx", and empty items are
  // skipped.
  const Row rows[] = {
      {"debug", "debug", 1},
      {"a,debug", "debug", 1},
      {"debug,a", "debug", 1},
      {"debugx", "debug", 0},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
      {"", "debug", 0},
      {",,", "debug", 0},
      {"a,,debug", "debug", 1},
      {"deb", "debug", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(list_has_word(row.list, row.word), row.expected) << row.list << " / " << row.word;
  }
}

TEST(StubCharClass, AllBytes) {
  struct Range {
    int first, last;
    uint8_t cls;
  };
  const Range ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0},
      {0x21, 0x2F, 0x10}, {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41},
      {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02},
      {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00}, {0xA0, 0xA0, 0xA0},
      {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
      {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
  };
  int covered = 0;
  for (const Range& r : ranges) {
    // b is an int because an 8-bit counter could never exceed the final bound of 0xFF, and the
    // loop would not end.
    for (int b = r.first; b <= r.last; ++b, ++covered) {
      EXPECT_EQ(char_class_table[b], r.cls) << "byte " << b;
    }
  }
  // A gap between the ranges would leave this count short of the 256 byte values.
  EXPECT_EQ(covered, 256);
  // The ASCII half agrees with the C library's classification.
  for (int b = 0; b < 0x80; ++b) {
    // The C functions may return any nonzero value for true, so both sides are reduced to 0 or 1
    // before comparing.
    EXPECT_EQ(!!(char_class_table[b] & CHAR_UPPER), !!isupper(b)) << b;
    EXPECT_EQ(!!(char_class_table[b] & CHAR_LOWER), !!islower(b)) << b;
    EXPECT_EQ(!!(char_class_table[b] & CHAR_DIGIT), !!isdigit(b)) << b;
    EXPECT_EQ(!!(char_class_table[b] & CHAR_CONTROL), !!iscntrl(b)) << b;
    EXPECT_EQ(!!(char_class_table[b] & CHAR_PUNCT), !!ispunct(b)) << b;
    EXPECT_EQ(!!(char_class_table[b] & CHAR_SPACE), !!isspace(b)) << b;
    // Hex digits have no single bit: 0 to 9 carry CHAR_DIGIT and the letters CHAR_HEX_LETTER, so
    // both are tested.
    EXPECT_EQ(!!(char_class_table[b] & (CHAR_DIGIT | CHAR_HEX_LETTER)), !!isxdigit(b)) << b;
  }
}

}  // namespace
