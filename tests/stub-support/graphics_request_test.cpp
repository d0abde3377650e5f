// The graphics request taken from "video=efifb:...".
#include <string>

#include "stub/support/graphics_request.h"
#include "stub/support/strings.h"
#include "stub_test.h"

namespace {

using namespace stub;

// A comparable snapshot of the global graphics_request. A mode number is read back through the
// width field, hence mode_or_width.
struct Request {
  uint32_t kind, mode_or_width, height;
  int32_t pixel_format;
  uint8_t depth;
};

bool operator==(const Request& a, const Request& b) {
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

std::ostream& operator<<(std::ostream& os, const Request& r) {
  // depth is a uint8_t, which a stream would print as a character, so it is converted to int.
  return os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", format "
            << r.pixel_format << ", depth " << int(r.depth) << "}";
}

Request current() {
  return {graphics_request.kind, graphics_request.width, graphics_request.height,
          graphics_request.pixel_format, graphics_request.depth};
}

// Fields that no item has written hold this, to show what an item leaves.
const Request kBefore = {9, 111, 222, 5, 6};

// Must run before each parse, since the parser writes to the global and leaves alone the fields an
// item does not mention.
void set(const Request& r) {
  graphics_request.kind = r.kind;
  graphics_request.width = r.mode_or_width;
  graphics_request.height = r.height;
  graphics_request.pixel_format = r.pixel_format;
  graphics_request.depth = r.depth;
}

TEST(StubGraphicsRequest, Items) {
  struct Row {
    const char* text;
    Request expected;
  };
  // A malformed item changes nothing, and parsing goes on after the next comma; later items
  // overwrite earlier ones. A resolution also resets format to -1 and depth to 0, whereas "auto"
  // and "list" change only the kind. Mode numbers follow C prefixes, so "010" is 8, but widths and
  // heights are decimal, so "0x10" is width 0, height 10. Large values wrap: 4294967301 is 2^32 +
  // 5 and gives mode 5, and depth 300 keeps its low 8 bits, 44.
  const Row rows[] = {
      {"mode=3", {1, 3, 222, 5, 6}},
      {"mode=0x10", {1, 16, 222, 5, 6}},
      {"mode=010", {1, 8, 222, 5, 6}},
      {"mode=", {1, 0, 222, 5, 6}},
      {"mode=,", {1, 0, 222, 5, 6}},
      {"mode=3x", kBefore},
      {"mode=3x,list", {4, 111, 222, 5, 6}},
      {"mode=4294967301", {1, 5, 222, 5, 6}},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1024x768-32", {2, 1024, 768, -1, 32}},
      {"1024x768-300", {2, 1024, 768, -1, 44}},
      {"1024x768-", kBefore},
      {"1024x768-rgbx", kBefore},
      {"1024x768-xyz", kBefore},
      {"1024x768x2", kBefore},
      {"1024x", kBefore},
      {"1024xa", kBefore},
      {"0x10", {2, 0, 10, -1, 0}},
      {"010x020", {2, 10, 20, -1, 0}},
      {"1024x768,auto", {3, 1024, 768, -1, 0}},
      {",,list", {4, 111, 222, 5, 6}},
      {"auto", {3, 111, 222, 5, 6}},
      {"autox", kBefore},
      {"AUTO", kBefore},
      {"list,bogus,mode=2", {1, 2, 222, 5, 6}},
      {"mode=2,800x600-bgr,garbage", {2, 800, 600, 1, 0}},
      {"", kBefore},
  };
  for (const Row& row : rows) {
    set(kBefore);
    parse_graphics_options(row.text);
    EXPECT_EQ(current(), row.expected) << row.text;
  }
}

TEST(StubGraphicsRequest, StartsWith) {
  EXPECT_EQ(starts_with("efifb:list", "efifb:"), 1);
  // A text shorter than the prefix is no match, even though all its characters agree.
  EXPECT_EQ(starts_with("efifb", "efifb:"), 0);
  EXPECT_EQ(starts_with("anything", ""), 1);
  EXPECT_EQ(starts_with("", "a"), 0);
}

}  // namespace
