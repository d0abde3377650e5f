// The graphics set-up: which Graphics Output instance is taken, what each
// "video=efifb:" request does to its mode, the screen description it leaves
// and the mode list with its key wait, against the fake firmware's
// Graphics Output doubles.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "stub/services/graphics_output.h"
#include "stub/support/graphics_request.h"
#include "tests/fakefw/fake_graphics.h"
#include "tests/stub-support/stub_test.h"

namespace {

using fakefw::FakeGraphicsOutput;
using fakefw::FakeMode;
using fakefw::utf16;
using stub::screen_info_record;

// For formats that carry no masks. Paired with PixelBitMask it describes a pixel of no bits at
// all: depth 0 in PixelDepthOfFormat, and an empty suffix after the dash in the mode list.
constexpr EFI_PIXEL_BITMASK kNoMasks = {0, 0, 0, 0};
// Together the masks cover bits 0 to 15 without a gap, so the sum of their widths (5 + 6 + 5) and
// the span from lowest to highest bit both give 16.
constexpr EFI_PIXEL_BITMASK k565 = {0xF800, 0x07E0, 0x001F, 0};
// No reserved mask, so the depth is 24 and not the 32 of the fixed formats. That difference lets a
// request for "-24" match this mode alone, and breaks ties between modes of equal area.
constexpr EFI_PIXEL_BITMASK k888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};

// The last field is the scan line length in pixels. With 0 the fake reports the width itself, as
// the golden "bgr" record shows: 800 pixels give a line of 3200 bytes.
FakeMode rgb(UINT32 w, UINT32 h) { return {w, h, PixelRedGreenBlueReserved8BitPerColor, kNoMasks, 0}; }
FakeMode bgr(UINT32 w, UINT32 h) { return {w, h, PixelBlueGreenRedReserved8BitPerColor, kNoMasks, 0}; }
FakeMode blt(UINT32 w, UINT32 h) { return {w, h, PixelBltOnly, kNoMasks, 0}; }
FakeMode bitmask(UINT32 w, UINT32 h, EFI_PIXEL_BITMASK m) { return {w, h, PixelBitMask, m, 0}; }
// Takes the format as a plain number, so that a mode can report values the enumeration does not
// name, such as 7 or 0xFFFFFFFF.
FakeMode format(UINT32 w, UINT32 h, UINT32 f) {
  return {w, h, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(f), kNoMasks, 0};
}

// A fresh firmware per case, its Graphics Output instances, and the set-up
// run as the boot sequence runs it: after a size query of the handles.
struct Rig {
  // parse_graphics_options() and log_level act on state outside the Rig, so a request left by one
  // row would carry over into the next. Tests must therefore set options and log level after
  // constructing their Rig.
  Rig() { stub_test::reset_stub_flags(); }

  // Each double is held through its own pointer, so a returned reference stays valid when a later
  // add() makes the vector grow. The order of the calls is the order of the instances, which the
  // tests of the choice depend on.
  FakeGraphicsOutput& add(std::vector<FakeMode> modes, UINT32 current, bool console_out,
                          EFI_PHYSICAL_ADDRESS base = 0x80000000u) {
    gops.push_back(std::make_unique<FakeGraphicsOutput>(fw, std::move(modes), current,
                                                        console_out, base));
    return *gops.back();
  }

  // A query with size 0 and no buffer must fail with EFI_BUFFER_TOO_SMALL and leave the needed
  // byte count in size. It needs at least one installed instance, and has to run before a test
  // replaces LocateHandle with the scripted one.
  UINTN handle_buffer_size() {
    UINTN size = 0;
    EXPECT_EQ(fw.boot_services().LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                              nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return size;
  }

  // Runs the set-up into a zero-filled record; every pool block it took
  // (handle buffer, mode information) must be back.
  EFI_STATUS run(UINTN size) {
    // Clearing the record first is what gives record_untouched() its meaning: after a failed run,
    // a single nonzero byte shows that the set-up wrote to it. The block count is taken next, so
    // only what the set-up itself allocates is compared; bad_frees() covers wrong frees, which a
    // matching count could hide.
    memset(&si, 0, sizeof si);
    const size_t blocks = fw.live_pool_blocks();
    const EFI_STATUS status =
        stub::setup_graphics_output(&si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    EXPECT_EQ(fw.live_pool_blocks(), blocks) << "pool blocks left behind";
    EXPECT_EQ(fw.bad_frees(), 0u);
    return status;
  }
  EFI_STATUS run() { return run(handle_buffer_size()); }

  // Valid only after run(), which zero-fills the record. The comparison covers the whole
  // structure, not just the fields the tests name.
  bool record_untouched() const {
    static const screen_info_record zero{};
    return memcmp(&si, &zero, sizeof si) == 0;
  }

  // The console output; it is all ASCII (gtest shows control characters
  // escaped on a mismatch).
  std::string output() const {
    std::string out;
    for (char16_t unit : fw.console_output()) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return out;
  }

  // Declared before gops, so it is constructed first and destroyed last: the doubles are built on
  // this firmware and must not outlive it.
  fakefw::FakeFirmware fw;
  std::vector<std::unique_ptr<FakeGraphicsOutput>> gops;
  screen_info_record si{};
};

TEST(StubGraphicsOutput, MaskPositionAndWidth) {
  struct Row {
    uint32_t mask;
    uint8_t position, width;
  };
  // The position is the lowest set bit, and the width runs from there to the highest set bit, with
  // gaps counted. 0xF800 has bits 11 to 15, giving 11 and 5; 0x0F0F0 has bits 4 to 7 and 12 to 15,
  // giving 4 and 15 - 4 + 1 = 12. An empty mask gives 0 and 0.
  const Row rows[] = {
      {0, 0, 0},           {0x1, 0, 1},         {0xF800, 11, 5},    {0x07E0, 5, 6},
      {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0x0F0F0, 4, 12},  {0xFF000000, 24, 8},
  };
  for (const Row& row : rows) {
    // Filled with a value no row expects, so that an output left unwritten, for instance on the
    // zero mask, fails the comparison.
    uint8_t position = 0xAA, width = 0xAA;
    stub::mask_position_and_width(row.mask, &position, &width);
    EXPECT_EQ(position, row.position) << std::hex << row.mask;
    EXPECT_EQ(width, row.width) << std::hex << row.mask;
  }
}

TEST(StubGraphicsOutput, PixelDepthOfFormat) {
  struct Row {
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint8_t depth;
  };
  // Masks count only for PixelBitMask; other formats, even the unknown 7, are 32 bits deep
  // whatever masks come with them. For bit masks the four are joined and measured from lowest to
  // highest set bit: 0xF00000 with 0xF spans bits 0 to 23, so 24, while a lone 0x100 is 1 because
  // the empty bits below it do not count.
  const Row rows[] = {
      {PixelRedGreenBlueReserved8BitPerColor, kNoMasks, 32},
      {PixelBlueGreenRedReserved8BitPerColor, k565, 32},
      {PixelBltOnly, k565, 32},
      {7, kNoMasks, 32},
      {PixelBitMask, k565, 16},
      {PixelBitMask, k888, 24},
      {PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 32},
      {PixelBitMask, kNoMasks, 0},
      // The span of all masks together, gaps included.
      {PixelBitMask, {0xF00000, 0, 0xF, 0}, 24},
      {PixelBitMask, {0, 0, 0, 0x100}, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(stub::pixel_depth_of_format(static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(row.format),
                                          row.masks.RedMask, row.masks.GreenMask,
                                          row.masks.BlueMask, row.masks.ReservedMask),
              row.depth)
        << "format " << row.format << " masks " << std::hex << row.masks.RedMask << " "
        << row.masks.GreenMask << " " << row.masks.BlueMask << " " << row.masks.ReservedMask;
  }
}

// --- the choice of instance ---------------------------------------------------

enum Kind {
  // The first five kinds differ only in the pixel format of their single mode. The next three
  // start from a good RGB mode and then have one part of the protocol's records spoiled.
  // kNullInterface has no double behind it at all.
  kRgb, kBitMask, kBlt, kFormat4, kNegativeFormat, kNoModeRecord, kNoInfo, kNoModes,
  kNullInterface,
};

struct Instance {
  Kind kind;
  bool console_out;
};

// Adds one instance to the rig. The index must match its place in the row, since the frame buffer
// base is derived from it: index 0 gives 0x10000000, index 1 gives 0x20000000, and the test
// recognises the chosen instance by that value.
void add_instance(Rig& rig, const Instance& inst, size_t index) {
  if (inst.kind == kNullInterface) {
    // A handle whose Graphics Output lookup succeeds with no interface.
    static char handles[8];
    // Only the address of the array element serves as the handle, so each index needs its own
    // element and must stay below 8. Static storage keeps these addresses distinct from other
    // objects after this function returns.
    rig.fw.install_protocol(&handles[index], EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
    if (inst.console_out) rig.fw.install_protocol(&handles[index], EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    return;
  }
  // Each instance's frame buffer tells which one the record describes.
  const EFI_PHYSICAL_ADDRESS base = 0x10000000u * (index + 1);
  std::vector<FakeMode> modes;
  switch (inst.kind) {
    case kBitMask: modes = {bitmask(800, 600, k565)}; break;
    case kBlt: modes = {blt(800, 600)}; break;
    case kFormat4: modes = {format(800, 600, 4)}; break;
    case kNegativeFormat: modes = {format(800, 600, 0x80000000u)}; break;
    default: modes = {rgb(800, 600)}; break;
  }
  FakeGraphicsOutput& gop = rig.add(modes, 0, inst.console_out, base);
  // Spoiled only after construction, because the double is built from a valid mode list and
  // current mode number.
  if (inst.kind == kNoModeRecord) gop.protocol()->Mode = nullptr;
  if (inst.kind == kNoInfo) gop.mode().Info = nullptr;
  if (inst.kind == kNoModes) gop.mode().MaxMode = 0;
}

TEST(StubGraphicsOutput, ChoiceOfInstance) {
  struct Row {
    const char* what;
    std::vector<Instance> instances;
    int chosen;  // index, or -1 for EFI_NOT_FOUND
  };
  // An instance is usable when it has an interface, a mode record, current mode information, at
  // least one mode and a format below PixelBltOnly. The first usable one on a console-out device
  // wins; without such a device, the first usable one of all. Being on console-out never makes up
  // for being unusable, hence the rows where index 1 wins over a console-out device at index 0.
  const Row rows[] = {
      {"one without console-out", {{kRgb, false}}, 0},
      {"console-out device first", {{kRgb, false}, {kRgb, true}}, 1},
      {"first of two console-out devices", {{kRgb, true}, {kRgb, true}}, 0},
      {"else the first usable", {{kBlt, false}, {kRgb, false}, {kRgb, false}}, 1},
      {"bit-mask modes are usable", {{kBitMask, true}}, 0},
      {"blt-only never, even on console-out", {{kBlt, true}, {kRgb, false}}, 1},
      {"formats above blt-only never", {{kFormat4, true}, {kRgb, false}}, 1},
      // The format is compared as a signed number: below PixelBitMask.
      {"a format negative as a signed number", {{kNegativeFormat, true}, {kRgb, false}}, 0},
      {"no mode record", {{kNoModeRecord, true}, {kRgb, false}}, 1},
      {"no current mode information", {{kNoInfo, true}, {kRgb, false}}, 1},
      {"no modes at all", {{kNoModes, true}, {kRgb, false}}, 1},
      {"no interface behind the lookup", {{kNullInterface, true}, {kRgb, false}}, 1},
      {"only blt-only", {{kBlt, true}}, -1},
      {"none usable", {{kNoModes, false}, {kNoInfo, true}, {kNoModeRecord, false}}, -1},
  };
  for (const Row& row : rows) {
    Rig rig;
    for (size_t i = 0; i < row.instances.size(); ++i) add_instance(rig, row.instances[i], i);
    const EFI_STATUS status = rig.run();
    if (row.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << row.what;
      EXPECT_TRUE(rig.record_untouched()) << row.what;
    } else {
      EXPECT_EQ(status, EFI_SUCCESS) << row.what;
      EXPECT_EQ(rig.si.base, 0x10000000u * (row.chosen + 1)) << row.what;
    }
    EXPECT_EQ(rig.output(), "") << row.what;
    // No option was parsed, so choosing an instance must leave the mode of every candidate alone,
    // including those passed over.
    for (auto& gop : rig.gops) EXPECT_TRUE(gop->set_mode_calls().empty()) << row.what;
  }
}

// --- the handle list ----------------------------------------------------------

// LocateHandle that writes the scripted words into the buffer and reports
// only the first `reported` of them, as a firmware does when handles went
// away after the caller's size query.  It accepts only a query by the
// Graphics Output protocol without a search key, and notes the memory type
// of the buffer it was handed.
std::vector<EFI_HANDLE> scripted_words;
// Counted in handles, not bytes. It may also exceed the number of words written, to play a
// firmware that claims more than it delivered.
UINTN scripted_reported = 0;
// LocateHandle is a plain function pointer without a context argument, so the script lives in
// these globals. This one points at a Rig local to a test; each test must set it again before
// running the set-up.
const fakefw::FakeFirmware* scripted_fw = nullptr;
EFI_MEMORY_TYPE scripted_buffer_type = EfiReservedMemoryType;
EFI_STATUS ScriptedLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                UINTN* size, EFI_HANDLE* buffer) {
  if (type != ByProtocol || key != nullptr ||
      memcmp(guid, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  size_t block_size = 0;
  // Besides refusing a buffer that is not a pool block, this call stores the block's memory type
  // in scripted_buffer_type, which a test reads after the run.
  if (!scripted_fw->pool_block(buffer, &scripted_buffer_type, &block_size)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN bytes = static_cast<UINTN>(scripted_words.size() * sizeof(EFI_HANDLE));
  // Checked against the words really written, not against scripted_reported. A claim of sixteen
  // handles thus still succeeds with room for one, and the copy stays inside the caller's buffer.
  if (*size < bytes) return EFI_BUFFER_TOO_SMALL;
  memcpy(buffer, scripted_words.data(), bytes);
  *size = static_cast<UINTN>(scripted_reported * sizeof(EFI_HANDLE));
  return EFI_SUCCESS;
}

// The vanished instance is the console-out one and would win if its leftover word were read.
// Getting the 640-pixel instance at 0x10000000 proves that the set-up counts handles from the size
// LocateHandle returned, not from the size it passed in.
TEST(StubGraphicsOutput, HandlesCountedFromTheListReturned) {
  Rig rig;
  FakeGraphicsOutput& kept = rig.add({rgb(640, 480)}, 0, false, 0x10000000u);
  FakeGraphicsOutput& gone = rig.add({rgb(800, 600)}, 0, true, 0x20000000u);
  const UINTN size = rig.handle_buffer_size();
  // The console-out device's handle vanished; its word is still in the
  // buffer beyond the returned size.
  scripted_words = {kept.handle(), gone.handle()};
  scripted_reported = 1;
  scripted_fw = &rig.fw;
  // Reset so that the check for EfiLoaderData below can only pass on a value noted during this
  // run.
  scripted_buffer_type = EfiReservedMemoryType;
  rig.fw.boot_services().LocateHandle = ScriptedLocateHandle;
  ASSERT_EQ(rig.run(size), EFI_SUCCESS);
  EXPECT_EQ(scripted_buffer_type, EfiLoaderData);
  EXPECT_EQ(rig.si.base, 0x10000000u);
  EXPECT_EQ(rig.si.width, 640);
}

// The opposite case to a shrunken list: the handle count must be capped by the size of the buffer
// the set-up allocated, or the scan would read beyond its end.
TEST(StubGraphicsOutput, ReturnedSizeBeyondTheBufferCountsOnlyTheBuffer) {
  Rig rig;
  FakeGraphicsOutput& gop = rig.add({rgb(640, 480)}, 0, false, 0x10000000u);
  // One handle written, sixteen claimed: the words past the buffer are not
  // handles.
  scripted_words = {gop.handle()};
  scripted_reported = 16;
  scripted_fw = &rig.fw;
  rig.fw.boot_services().LocateHandle = ScriptedLocateHandle;
  ASSERT_EQ(rig.run(sizeof(EFI_HANDLE)), EFI_SUCCESS);
  EXPECT_EQ(rig.si.base, 0x10000000u);
}

// The handle without the protocol comes first, so success requires the scan to go on after a
// failed lookup instead of returning its error.
TEST(StubGraphicsOutput, HandleWithoutTheProtocolIsPassedOver) {
  Rig rig;
  FakeGraphicsOutput& gop = rig.add({rgb(640, 480)}, 0, false, 0x10000000u);
  // The image handle carries no Graphics Output: HandleProtocol fails there.
  scripted_words = {rig.fw.image_handle(), gop.handle()};
  scripted_reported = 2;
  scripted_fw = &rig.fw;
  rig.fw.boot_services().LocateHandle = ScriptedLocateHandle;
  ASSERT_EQ(rig.run(2 * sizeof(EFI_HANDLE)), EFI_SUCCESS);
  EXPECT_EQ(rig.si.base, 0x10000000u);
}

TEST(StubGraphicsOutput, HandleListFailures) {
  struct Row {
    const char* what;
    bool fail_pool;
    int extra_handles;  // appeared after the size query
    EFI_STATUS expected;
  };
  const Row rows[] = {
      {"handle buffer not allocated", true, 0, EFI_OUT_OF_RESOURCES},
      {"handles appeared since the query", false, 1, EFI_BUFFER_TOO_SMALL},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.add({rgb(640, 480)}, 0, true);
    // Measured before the extra instance is added. The buffer then has room for one handle while
    // the firmware has two, and the set-up must hand back EFI_BUFFER_TOO_SMALL rather than retry
    // with a larger buffer.
    const UINTN size = rig.handle_buffer_size();
    if (row.extra_handles != 0) rig.add({rgb(800, 600)}, 0, true);
    if (row.fail_pool) rig.fw.fail_pool_allocation(0);
    EXPECT_EQ(rig.run(size), row.expected) << row.what;
    EXPECT_TRUE(rig.record_untouched()) << row.what;
    // The first pool request is the handle buffer, asked for with exactly the size the caller
    // passed; the request is recorded even when it is made to fail.
    EXPECT_EQ(rig.fw.pool_requests().at(0), size) << row.what;
  }
}

// --- requests -------------------------------------------------------------------

// One instance on the console-out device, current mode 3.  Mode 6's query
// fails, and mode 7's answers with a block shorter than the information
// record.  The current mode's query fails too: the set-up knows it from the
// instance's own record and must not need it.
std::vector<FakeMode> request_modes() {
  return {
      rgb(640, 480),              // 0
      bgr(1024, 768),             // 1
      bgr(800, 600),              // 2
      rgb(1024, 768),             // 3, current
      blt(1920, 1080),            // 4
      bitmask(800, 600, k565),    // 5, depth 16
      rgb(1600, 1200),            // 6, QueryMode fails
      rgb(1280, 1024),            // 7, short information block
      bitmask(640, 480, k888),    // 8, depth 24
  };
}
// Indexed by mode number. Modes 1 and 3 have the same resolution, so only the red position (16 for
// BGR, 0 for RGB) tells which of them the record describes. The entries for modes 4, 6 and 7
// merely hold their places, as no row ends in those modes.
constexpr uint8_t kRedPosOfMode[] = {0, 16, 16, 0, 0, 11, 0, 0, 16};

FakeGraphicsOutput& add_request_instance(Rig& rig) {
  FakeGraphicsOutput& gop = rig.add(request_modes(), 3, true);
  gop.failing_queries = {3, 6};
  gop.short_queries = {7};
  return gop;
}

const char kInvalid[] = "EFI stub: ERROR: Requested mode is invalid\r\n";
const char kNoInformation[] = "EFI stub: ERROR: Couldn't get mode information\r\n";
const char kBadFormat[] = "EFI stub: ERROR: Invalid PixelFormat\r\n";
const char kNotFound[] = "EFI stub: ERROR: Couldn't find requested mode\r\n";

// A request that cannot be met is not a failure of the set-up: it still returns EFI_SUCCESS,
// prints one message, calls no SetMode and describes mode 3, which was already in force.
TEST(StubGraphicsOutput, Requests) {
  struct Row {
    const char* option;  // after "efifb:", null for no "video" option
    const char* output;
    int set_mode;  // the SetMode call expected, -1 for none
    uint32_t mode_in_force;
  };
  // Numbers run from 0 to 8, so 9 is the first invalid one. By resolution, modes that are blt-only
  // or whose query fails or is short count as absent: 1920x1080, 1600x1200 and 1280x1024 are all
  // not found. "640x480-bgr" finds nothing either, although mode 8 has red at bit 16, because its
  // format is a bit mask and not BGR. In the last row the later "mode=3" replaces the resolution,
  // so no message appears.
  const Row rows[] = {
      {nullptr, "", -1, 3},
      {"mode=1", "", 1, 1},
      {"mode=3", "", -1, 3},
      {"mode=9", kInvalid, -1, 3},
      {"mode=0xffffffff", kInvalid, -1, 3},
      {"mode=6", kNoInformation, -1, 3},
      {"mode=7", kNoInformation, -1, 3},
      {"mode=4", kBadFormat, -1, 3},
      {"mode=5", "", 5, 5},
      // The current mode has it: kept, though mode 1 has it too.
      {"1024x768", "", -1, 3},
      {"1024x768-rgb", "", -1, 3},
      {"1024x768-32", "", -1, 3},
      {"1024x768-bgr", "", 1, 1},
      {"1024x768-24", kNotFound, -1, 3},
      // Of two matches the lower number.
      {"800x600", "", 2, 2},
      {"800x600-16", "", 5, 5},
      {"800x600-rgb", kNotFound, -1, 3},
      {"640x480", "", 0, 0},
      {"640x480-24", "", 8, 8},
      {"640x480-bgr", kNotFound, -1, 3},
      {"1920x1080", kNotFound, -1, 3},
      {"1600x1200", kNotFound, -1, 3},
      {"1280x1024", kNotFound, -1, 3},
      {"1280x1024,mode=3", "", -1, 3},
  };
  for (const Row& row : rows) {
    const char* what = row.option != nullptr ? row.option : "(no video option)";
    Rig rig;
    FakeGraphicsOutput& gop = add_request_instance(rig);
    if (row.option != nullptr) stub::parse_graphics_options(row.option);
    ASSERT_EQ(rig.run(), EFI_SUCCESS) << what;
    EXPECT_EQ(rig.output(), row.output) << what;
    std::vector<UINT32> calls;
    if (row.set_mode >= 0) calls.push_back(static_cast<UINT32>(row.set_mode));
    // Comparing the whole list also catches repeated calls, and a call for a mode already in
    // force, as "mode=3" would cause.
    EXPECT_EQ(gop.set_mode_calls(), calls) << what;
    EXPECT_EQ(gop.mode().Mode, row.mode_in_force) << what;
    const FakeMode expected = request_modes()[row.mode_in_force];
    EXPECT_EQ(rig.si.width, expected.width) << what;
    EXPECT_EQ(rig.si.height, expected.height) << what;
    EXPECT_EQ(rig.si.red_pos, kRedPosOfMode[row.mode_in_force]) << what;
  }
}

// "800x600" matches modes 2 and 5, yet only one SetMode is expected: a failure does not lead to a
// try with the next match. The record must show mode 3; for "mode=1" the resolution is the same,
// so the red position of 0 is the deciding check.
TEST(StubGraphicsOutput, FailingSetModeDescribesTheModeInForce) {
  const char* const options[] = {"mode=1", "800x600", "1024x768-bgr"};
  for (const char* option : options) {
    Rig rig;
    FakeGraphicsOutput& gop = add_request_instance(rig);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    stub::parse_graphics_options(option);
    ASSERT_EQ(rig.run(), EFI_SUCCESS) << option;
    EXPECT_EQ(rig.output(), "EFI stub: ERROR: Failed to set requested mode\r\n") << option;
    EXPECT_EQ(gop.set_mode_calls().size(), 1u) << option;
    EXPECT_EQ(rig.si.width, 1024) << option;
    EXPECT_EQ(rig.si.height, 768) << option;
    EXPECT_EQ(rig.si.red_pos, 0) << option;
  }
}

TEST(StubGraphicsOutput, RequestMessagesShowEvenWhenQuiet) {
  Rig rig;
  add_request_instance(rig);
  stub::log_level = 4;
  stub::parse_graphics_options("mode=9");
  ASSERT_EQ(rig.run(), EFI_SUCCESS);
  EXPECT_EQ(rig.output(), kInvalid);
}

TEST(StubGraphicsOutput, Auto) {
  struct Row {
    const char* what;
    std::vector<FakeMode> modes;
    UINT32 current;
    std::vector<UINT32> failing;
    int set_mode;  // -1 for none
    std::vector<UINT32> blockless = {};
  };
  // Modes rank by area, then depth, then being the current one, then the lower number. 600x800 and
  // 800x600 both have 480000 pixels, so those rows are settled by the later rules. In the last row
  // 1024x768 has 786432 pixels and wins at depth 16 over a smaller mode of depth 32. A skipped
  // mode is the largest of its row, so taking it by mistake would show.
  const Row rows[] = {
      {"largest area", {rgb(640, 480), bgr(1024, 768), rgb(800, 600)}, 0, {}, 1},
      {"blt-only skipped", {rgb(640, 480), blt(1920, 1080), bgr(800, 600)}, 0, {}, 2},
      {"failing query skipped", {rgb(640, 480), rgb(1920, 1080), bgr(800, 600)}, 0, {1}, 2},
      // Mode 1 answers without an information block: skipped like a failure.
      {"query without a block skipped", {rgb(640, 480), rgb(1920, 1080), bgr(800, 600)}, 0, {}, 2, {1}},
      {"current is largest", {rgb(640, 480), rgb(1280, 1024)}, 1, {}, -1},
      {"equal area: larger depth",
       {bitmask(800, 600, k565), bitmask(800, 600, k888), rgb(800, 600)}, 0, {}, 2},
      {"equal area and depth: the current",
       {bgr(800, 600), rgb(800, 600), rgb(600, 800)}, 1, {}, -1},
      {"equal area and depth: the lower number",
       {rgb(640, 480), bgr(800, 600), rgb(600, 800)}, 0, {}, 1},
      {"larger depth of a smaller area loses",
       {bitmask(1024, 768, k565), rgb(800, 600)}, 0, {}, -1},
  };
  for (const Row& row : rows) {
    Rig rig;
    FakeGraphicsOutput& gop = rig.add(row.modes, row.current, true);
    gop.failing_queries.insert(row.failing.begin(), row.failing.end());
    gop.blockless_queries.insert(row.blockless.begin(), row.blockless.end());
    stub::parse_graphics_options("auto");
    ASSERT_EQ(rig.run(), EFI_SUCCESS) << row.what;
    EXPECT_EQ(rig.output(), "") << row.what;
    std::vector<UINT32> calls;
    // When the current mode ranks best the expected list stays empty: the set-up must not set a
    // mode that is already in force.
    if (row.set_mode >= 0) calls.push_back(static_cast<UINT32>(row.set_mode));
    EXPECT_EQ(gop.set_mode_calls(), calls) << row.what;
  }
}

// --- the record -----------------------------------------------------------------

TEST(StubGraphicsOutput, GoldenRecords) {
  struct Row {
    const char* what;
    FakeMode mode;
    EFI_PHYSICAL_ADDRESS base;
    uint8_t bytes[64];
  };
  // Multi-byte values are little-endian. In the first row the line is 1032 pixels * 4 bytes =
  // 0x1020, stored at 0x24, and the size is 0x1020 * 768 = 0x306000, stored at 0x1C; the visible
  // width of 1024 plays no part in either. In the last row the base is split: 0x23456000 at 0x18
  // and the upper half, 1, at 0x3A, with byte 0x36 changing from 1 to 3.
  const Row rows[] = {
      {"rgb, scan line longer than the width",
       {1024, 768, PixelRedGreenBlueReserved8BitPerColor, kNoMasks, 1032},
       0x80000000u,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
        0, 0, 0x00, 0x04, 0x00, 0x03, 0x20, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x60, 0x30, 0x00,
        0, 0, 0, 0, 0x20, 0x10, 8, 0, 8, 8, 8, 16, 8, 24, 0, 0,
        0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0}},
      {"bgr",
       {800, 600, PixelBlueGreenRedReserved8BitPerColor, kNoMasks, 0},
       0x40000000u,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
        0, 0, 0x20, 0x03, 0x58, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x4C, 0x1D, 0x00,
        0, 0, 0, 0, 0x80, 0x0C, 8, 16, 8, 8, 8, 0, 8, 24, 0, 0,
        0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0}},
      {"bit masks 5-6-5",
       {640, 480, PixelBitMask, k565, 0},
       0x40000000u,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
        0, 0, 0x80, 0x02, 0xE0, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x60, 0x09, 0x00,
        0, 0, 0, 0, 0x00, 0x05, 5, 11, 6, 5, 5, 0, 0, 0, 0, 0,
        0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0}},
      // Width, height and line length keep their low 16 bits, and the size
      // is the product of those: 0x400 bytes times 8 lines.
      {"wider and taller than 16 bits",
       {0x10020, 0x10008, PixelRedGreenBlueReserved8BitPerColor, kNoMasks, 0x10100},
       0x80000000u,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
        0, 0, 0x20, 0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x20, 0x00, 0x00,
        0, 0, 0, 0, 0x00, 0x04, 8, 0, 8, 8, 8, 16, 8, 24, 0, 0,
        0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0}},
      {"frame buffer above 4 GiB",
       {1024, 768, PixelRedGreenBlueReserved8BitPerColor, kNoMasks, 0},
       0x123456000ull,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
        0, 0, 0x00, 0x04, 0x00, 0x03, 0x20, 0x00, 0x00, 0x60, 0x45, 0x23, 0x00, 0x00, 0x30, 0x00,
        0, 0, 0, 0, 0x00, 0x10, 8, 0, 8, 8, 8, 16, 8, 24, 0, 0,
        0, 0, 0x01, 0x00, 0, 0, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.add({row.mode}, 0, true, row.base);
    ASSERT_EQ(rig.run(), EFI_SUCCESS) << row.what;
    const uint8_t* got = reinterpret_cast<const uint8_t*>(&rig.si);
    // Comparing raw bytes rather than fields pins down the layout as well, and shows a write to a
    // byte that should have stayed zero.
    for (size_t i = 0; i < 64; ++i) {
      EXPECT_EQ(got[i], row.bytes[i]) << row.what << ": byte 0x" << std::hex << i;
    }
  }
}

TEST(StubGraphicsOutput, BitMaskRecordSumsTheMaskWidths) {
  // Masks with gaps: 12 bits of colour spread over 24.
  Rig rig;
  // Each mask is 4 bits wide, so the depth is 4 + 4 + 4 = 12 and a line takes 100 * 12 / 8 = 150
  // bytes. pixel_depth_of_format() measures a span instead and would give 20 here, for bits 4 to
  // 23, so the two calculations are not interchangeable.
  rig.add({{100, 50, PixelBitMask, {0xF00000, 0xF000, 0xF0, 0}, 100}}, 0, true);
  ASSERT_EQ(rig.run(), EFI_SUCCESS);
  EXPECT_EQ(rig.si.depth, 12);
  EXPECT_EQ(rig.si.line_length, 150);
  EXPECT_EQ(rig.si.size, 150u * 50);
  EXPECT_EQ(rig.si.red_size, 4);
  EXPECT_EQ(rig.si.red_pos, 20);
  EXPECT_EQ(rig.si.blue_pos, 4);
}

// --- the mode list --------------------------------------------------------------

TEST(StubGraphicsOutput, ListText) {
  // The expected text is the same at both levels: the list was asked for, so a quiet log level
  // must not hide it.
  for (int32_t level : {7, 4}) {
    Rig rig;
    FakeGraphicsOutput& gop = rig.add(
        {rgb(640, 480), bgr(800, 600), bitmask(1024, 768, k565), blt(1280, 1024),
         rgb(1600, 1200), format(100, 100, 7), bitmask(320, 200, kNoMasks),
         rgb(1920, 1080), format(16, 16, 0xFFFFFFFF)},
        1, true);
    // Modes 4 and 7 cannot be described and get no line, while the heading still counts all nine
    // as 0-8. Mode 6 has empty masks, hence nothing after its dash. Modes 5 and 8 both print
    // "xxx", but only 5 is marked unusable: 0xFFFFFFFF is negative as a signed number and so lies
    // below PixelBltOnly.
    gop.failing_queries = {4};
    gop.short_queries = {7};
    rig.fw.queue_key(0, u' ');
    stub::log_level = level;
    stub::parse_graphics_options("list");
    ASSERT_EQ(rig.run(), EFI_SUCCESS);
    EXPECT_EQ(rig.output(),
              "Available graphics modes are 0-8\r\n"
              "  * = current mode\r\n"
              "  - = unusable mode\r\n"
              "Mode   0   : Resolution 640x480-rgb\r\n"
              "Mode   1 * : Resolution 800x600-bgr\r\n"
              "Mode   2   : Resolution 1024x768-16\r\n"
              "Mode   3  -: Resolution 1280x1024-blt\r\n"
              "Mode   5  -: Resolution 100x100-xxx\r\n"
              "Mode   6   : Resolution 320x200-\r\n"
              "Mode   8   : Resolution 16x16-xxx\r\n"
              "\r\n"
              "Press any key to continue (or wait 10 seconds)\r\n")
        << "log level " << level;
    // Listing alone changes nothing; mode 1, 800 pixels wide, stays in force and is the one
    // described.
    EXPECT_TRUE(gop.set_mode_calls().empty());
    EXPECT_EQ(rig.si.width, 800);
  }
}

TEST(StubGraphicsOutput, ListKeyWait) {
  enum Break { kNone, kWaitFails, kReadFails, kNoConIn };
  struct Row {
    const char* what;
    bool key;
    Break broken;
    bool stalls;
  };
  // A key or an expired timer ends the wait silently. If the wait itself cannot be carried out, an
  // error is printed and a fixed stall gives the user the same time to read the list. The two
  // failing calls have a key queued, so that only the scripted error can cause the stall.
  const Row rows[] = {
      {"key", true, kNone, false},
      {"time-out", false, kNone, false},
      {"wait fails", true, kWaitFails, true},
      {"key read fails", true, kReadFails, true},
      {"no console input", true, kNoConIn, true},
  };
  const std::string error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  for (const Row& row : rows) {
    Rig rig;
    fakefw::FakeStall stall(rig.fw);
    rig.add({rgb(640, 480)}, 0, true);
    if (row.key) rig.fw.queue_key(0, u'k');
    if (row.broken == kWaitFails) rig.fw.wait_for_event_status = EFI_DEVICE_ERROR;
    if (row.broken == kReadFails) rig.fw.read_key_status = EFI_DEVICE_ERROR;
    if (row.broken == kNoConIn) rig.fw.remove_con_in();
    stub::parse_graphics_options("list");
    ASSERT_EQ(rig.run(), EFI_SUCCESS) << row.what;

    const std::string out = rig.output();
    const std::string prompt = "Press any key to continue (or wait 10 seconds)\r\n";
    ASSERT_GE(out.size(), prompt.size()) << row.what;
    const std::string after_prompt = out.substr(out.find(prompt) + prompt.size());
    EXPECT_EQ(after_prompt, row.stalls ? error : "") << row.what;
    // Stall counts in microseconds, so 10000000 is the 10 seconds the message promises.
    EXPECT_EQ(stall.calls(), row.stalls ? std::vector<UINTN>{10000000} : std::vector<UINTN>{})
        << row.what;
    // Without console input only the message and the stall are checked. In the other rows the
    // timer event must be closed however the wait ended, also after a failed wait or key read.
    if (row.broken != kNoConIn) {
      // A 10-second timer (100 ns units), closed again.
      ASSERT_EQ(rig.fw.created_events().size(), 1u) << row.what;
      EXPECT_EQ(rig.fw.created_events()[0]->trigger_time, 100000000u) << row.what;
      EXPECT_EQ(rig.fw.open_events(), 0u) << row.what;
    }
  }
}

}  // namespace
