// Files named by "dtb=" in the load options: the scan, the block of pages
// they are read into, the two address limits, and what each failure
// releases.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services_test.h"
#include "stub/services/files.h"
#include "tests/fakefw/fake_file_system.h"

namespace {

using namespace stub;
using fakefw::FakeFile;
using fakefw::FakeVolume;
using services_test::leveled_output;
using services_test::memory_at;
using services_test::pattern;

constexpr char16_t DTB[] = u"dtb=";
using services_test::UNTOUCHED;
constexpr uint32_t NO_LIMIT = 0xffffffff;

// An AllocatePages that lets allocations_left calls through to the fake's
// own and refuses the rest.
decltype(EFI_BOOT_SERVICES::AllocatePages) real_allocate = nullptr;
int allocations_left = 0;
EFI_STATUS limited_allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS* memory) {
  if (allocations_left == 0) return EFI_OUT_OF_RESOURCES;
  --allocations_left;
  return real_allocate(type, memory_type, pages, memory);
}

class LoadFiles : public stub_test::FirmwareTest {
 protected:
  using Result = services_test::LoadResult;

  LoadFiles() { fw.loaded_image().DeviceHandle = volume.handle(); }

  Result load(const std::u16string& options, int64_t options_bytes = -1,
              uint32_t soft_limit = NO_LIMIT, uint32_t hard_limit = NO_LIMIT) {
    fw.set_load_options(options, options_bytes);
    Result r;
    r.status = load_files_named_by_option(&fw.loaded_image(), reinterpret_cast<const CHAR16*>(DTB),
                                          8, soft_limit, hard_limit, &r.addr, &r.size);
    return r;
  }
  Result load(const char* options) { return load(fakefw::utf16(options)); }

  std::vector<std::u16string> opened_names() const {
    std::vector<std::u16string> names;
    for (const fakefw::OpenCall& call : volume.open_calls()) names.push_back(call.name);
    return names;
  }

  // Everything the volume handed out was closed, nothing twice.
  void expect_volume_released() {
    EXPECT_EQ(volume.open_handles(), 0u);
    EXPECT_EQ(volume.calls_on_closed_handles(), 0u);
  }

  FakeVolume volume{fw};
};

std::u16string u(const std::string& ascii) { return fakefw::utf16(ascii.c_str()); }

TEST_F(LoadFiles, ScanFindsNamesAndReadsThemInOrder) {
  struct Row {
    std::u16string options;
    std::vector<std::u16string> names;  // opened, in order
    int64_t options_bytes = -1;         // all of options when -1
  };
  const std::u16string long_name = u(std::string(255, 'a'));
  const Row rows[] = {
      {u"", {}},
      {u"", {}, 32},  // no options buffer, whatever size is claimed for it
      {u"console=ttyAMA0 quiet", {}},
      {u"root=/dev/vda dtb=", {}},  // nothing follows: no occurrence
      {u"root=/dev/vda dtb=a", {u"a"}},
      {u"xdtb=a.dtb", {u"a.dtb"}},  // inside a longer word
      {u"dtb=//boot/x/a.dtb", {u"boot\\x\\a.dtb"}},
      {u"dtb=\\/\\a.dtb", {u"a.dtb"}},
      {u"dtb=a.dtb\ndtb=b.dtb", {u"a.dtb", u"b.dtb"}},
      {u"dtb=a\tb.dtb quiet", {u"a\tb.dtb"}},
      {u"dtb=a,\"b\r", {u"a,\"b\r"}},
      {u"dtb=one.dtb dtb=two.dtb", {u"one.dtb", u"two.dtb"}},
      {std::u16string(u"dtb=a\0dtb=b", 11), {u"a", u"b"}},
      {u"dtb=ab", {u"a"}, 11},  // the odd last byte and the unit it starts are not read
      // 300 characters: 255 of them name the file, and the search goes on
      // with the rest.
      {u"dtb=" + long_name + u"dtb=" + u(std::string(41, 'b')), {long_name, u(std::string(41, 'b'))}},
  };
  uint8_t seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(stub_test::printable(row.options));
    fw.clear_console();
    FakeVolume fresh(fw);
    fw.loaded_image().DeviceHandle = fresh.handle();
    std::vector<uint8_t> expected;
    for (const std::u16string& name : row.names) {
      std::vector<uint8_t> data = pattern(100 + seed, seed);
      expected.insert(expected.end(), data.begin(), data.end());
      fresh.add_file(name, std::move(data));
      ++seed;
    }
    const size_t pages_before = fw.live_page_blocks();

    const Result r = load(row.options, row.options_bytes);

    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<std::u16string> opened;
    for (const fakefw::OpenCall& call : fresh.open_calls()) {
      opened.push_back(call.name);
      EXPECT_EQ(call.mode, EFI_FILE_MODE_READ);
      EXPECT_EQ(call.attributes, 0u);
    }
    EXPECT_EQ(opened, row.names);
    // Each file's information is asked for with room for the fixed part
    // and a 256-unit name, no more than the buffer holds.
    EXPECT_EQ(fresh.get_info_requests(), std::vector<UINTN>(row.names.size(), 0x250));
    EXPECT_EQ(fresh.volume_opens(), row.names.empty() ? 0u : 1u);
    EXPECT_EQ(fresh.open_handles(), 0u);
    EXPECT_EQ(r.size, expected.size());
    if (expected.empty()) {
      EXPECT_EQ(r.addr, 0u);
      EXPECT_EQ(fw.live_page_blocks(), pages_before);
    } else {
      EXPECT_EQ(memory_at(r.addr, r.size), expected);
      EXPECT_EQ(fw.live_page_blocks(), pages_before + 1);
    }
    EXPECT_EQ(fw.console_output(), u"");
  }
}

TEST_F(LoadFiles, BlockGrowsOnlyWhenItsPagesAreFull) {
  struct Row {
    std::vector<size_t> sizes;
    std::vector<UINTN> allocations;  // pages of each allocation, in order
  };
  const Row rows[] = {
      {{100, 200}, {1}},
      {{4096, 1}, {1, 2}},
      {{4095, 1}, {1}},
      {{0, 100, 0}, {1}},  // empty files allocate and read nothing
      {{0}, {}},
      {{1, 4095, 1, 8192}, {1, 2, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.sizes));
    FakeVolume fresh(fw);
    fw.loaded_image().DeviceHandle = fresh.handle();
    std::string options;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      std::vector<uint8_t> data = pattern(row.sizes[i], static_cast<uint8_t>(i + 1));
      expected.insert(expected.end(), data.begin(), data.end());
      fresh.add_file(u(name), std::move(data));
      options += "dtb=" + name + " ";
    }
    const size_t allocations_before = fw.allocate_pages_calls().size();
    const size_t frees_before = fw.free_pages_calls().size();
    const size_t live_before = fw.live_page_blocks();

    const Result r = load(options.c_str());

    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, expected.size());
    std::vector<UINTN> allocations;
    for (size_t i = allocations_before; i < fw.allocate_pages_calls().size(); ++i) {
      const fakefw::AllocatePagesCall& call = fw.allocate_pages_calls()[i];
      EXPECT_EQ(call.type, AllocateMaxAddress);
      EXPECT_EQ(call.memory_type, EfiLoaderData);
      allocations.push_back(call.pages);
    }
    EXPECT_EQ(allocations, row.allocations);
    // Every block but the last was released once its files were copied on.
    std::vector<UINTN> freed;
    for (size_t i = frees_before; i < fw.free_pages_calls().size(); ++i) {
      freed.push_back(fw.free_pages_calls()[i].pages);
      EXPECT_NE(fw.free_pages_calls()[i].address, r.addr);
    }
    std::vector<UINTN> superseded = row.allocations;
    if (!superseded.empty()) superseded.pop_back();
    EXPECT_EQ(freed, superseded);
    EXPECT_EQ(fw.live_page_blocks(), live_before + (row.allocations.empty() ? 0 : 1));
    if (expected.empty()) {
      EXPECT_EQ(r.addr, 0u);
    } else {
      EXPECT_EQ(memory_at(r.addr, r.size), expected);
    }
  }
}

// An information answer that stops inside its fixed part: what the volume
// did not write reads as zeros (a file of size 0), not as what the buffer
// held before, such as the size of the file read before it.
TEST_F(LoadFiles, ShortFileInformationReadsAsAnEmptyFile) {
  volume.add_file(u"a", pattern(2700, 1));
  volume.add_file(u"c", pattern(100, 3)).info_bytes = 8;

  const Result r = load("dtb=a dtb=c");

  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 2700u);
  EXPECT_EQ(memory_at(r.addr, r.size), pattern(2700, 1));
  EXPECT_EQ(volume.read_requests(), std::vector<UINTN>{2700});
  expect_volume_released();
}

TEST_F(LoadFiles, ShortReadsContinueWhereTheyStopped) {
  FakeFile& file = volume.add_file(u"a.dtb", pattern(100, 3));
  file.read_chunk = 30;
  const Result r = load("dtb=a.dtb");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(memory_at(r.addr, r.size), pattern(100, 3));
  EXPECT_EQ(volume.read_requests(), (std::vector<UINTN>{100, 70, 40, 10}));
}

// The first allocation is tried below the soft limit when that is the lower
// one, and the hard limit only when the first found no room.
TEST_F(LoadFiles, SoftLimitFirstHardLimitOnlyAfterOutOfResources) {
  struct Row {
    uint32_t soft, hard;
    std::vector<EFI_STATUS> scripted;  // what the first AllocatePages calls return
    std::vector<uint64_t> limits;      // the limits AllocatePages saw
    EFI_STATUS result;
  };
  const Row rows[] = {
      {0xfffeffff, NO_LIMIT, {}, {0xfffeffff}, EFI_SUCCESS},
      {0xfffeffff, NO_LIMIT, {EFI_OUT_OF_RESOURCES}, {0xfffeffff, 0xffffffff}, EFI_SUCCESS},
      {0xfffeffff, NO_LIMIT, {EFI_NOT_FOUND}, {0xfffeffff}, EFI_NOT_FOUND},
      {0xfffeffff, NO_LIMIT, {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
       {0xfffeffff, 0xffffffff}, EFI_OUT_OF_RESOURCES},
      {NO_LIMIT, NO_LIMIT, {EFI_OUT_OF_RESOURCES}, {0xffffffff}, EFI_OUT_OF_RESOURCES},
      {NO_LIMIT, 0xfffeffff, {}, {0xfffeffff}, EFI_SUCCESS},
  };
  static std::vector<EFI_STATUS> scripted;
  static std::vector<uint64_t> limits;
  static decltype(EFI_BOOT_SERVICES::AllocatePages) real_allocate;
  real_allocate = fw.boot_services().AllocatePages;
  fw.boot_services().AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                        UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    limits.push_back(*memory);
    if (!scripted.empty()) {
      const EFI_STATUS status = scripted.front();
      scripted.erase(scripted.begin());
      return status;
    }
    return real_allocate(type, memory_type, pages, memory);
  };
  volume.add_file(u"a.dtb", pattern(10, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.soft << " " << row.hard);
    scripted = row.scripted;
    limits.clear();
    fw.clear_console();
    const size_t live_before = fw.live_page_blocks();
    const Result r = load(u"dtb=a.dtb", -1, row.soft, row.hard);
    EXPECT_EQ(r.status, row.result);
    EXPECT_EQ(limits, row.limits);
    if (row.result == EFI_SUCCESS) {
      EXPECT_EQ(memory_at(r.addr, r.size), pattern(10, 1));
      EXPECT_EQ(fw.live_page_blocks(), live_before + 1);
      EXPECT_EQ(fw.console_output(), u"");
    } else {
      EXPECT_EQ(r.addr, UNTOUCHED);
      EXPECT_EQ(r.size, UNTOUCHED);
      EXPECT_EQ(fw.console_output(), leveled_output("ERROR: Failed to allocate memory for files\n"));
    }
  }
}

// Every failing step: its status and message, everything it held released,
// the outputs untouched.  Where two files come first, their block is what
// must be freed.
TEST_F(LoadFiles, FailuresReleaseWhatWasTakenAndLeaveOutputsUntouched) {
  struct Row {
    const char* what;
    const char* options;
    std::function<void(FakeVolume&, fakefw::FakeFirmware&)> script;
    EFI_STATUS status;
    const char* message;
    std::vector<UINTN> freed;  // pages of each free_pages call (a and b
                               // together fill two pages: the first is freed
                               // when b moves them on)
    std::vector<UINTN> reads_of_last;  // Read sizes asked for the failing file
  };
  static char other_handle;
  const Row rows[] = {
      {"no file system on the device", "dtb=a",
       [](FakeVolume&, fakefw::FakeFirmware& f) { f.loaded_image().DeviceHandle = &other_handle; },
       EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto\n", {}, {}},
      {"volume does not open", "dtb=a",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.open_volume_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n", {}, {}},
      {"missing third file", "dtb=a dtb=b dtb=//dir/missing.dtb", nullptr, EFI_NOT_FOUND,
       "ERROR: Failed to open file: dir\\missing.dtb\n", {1, 2}, {}},
      {"third file refused", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", pattern(5, 9)).open_status = EFI_ACCESS_DENIED; },
       EFI_ACCESS_DENIED, "ERROR: Failed to open file: c\n", {1, 2}, {}},
      {"no file information", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", pattern(5, 9)).get_info_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n", {1, 2}, {}},
      {"no room for the third file", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware& f) {
         v.add_file(u"c", pattern(5000, 9));
         allocations_left = 2;
         f.boot_services().AllocatePages = limited_allocate;
       },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n", {1, 2}, {}},
      {"third file fails to read", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) {
         FakeFile& c = v.add_file(u"c", pattern(5000, 9));
         c.read_chunk = 1000;
         c.fail_read_from = 2;
       },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n", {1, 2, 3}, {5000, 4000, 3000}},
      {"first file fails to read", "dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", pattern(5000, 9)).fail_read_from = 0; },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n", {2}, {5000}},
      {"read failure inside the pages already there", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", pattern(5, 9)).fail_read_from = 0; },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n", {1, 2}, {5}},
      // A volume that ends a file before the size it reported: the loop
      // stops instead of asking again for ever.
      {"file shorter than its size", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", pattern(50, 9)).reported_size = 60; },
       EFI_LOAD_ERROR, "ERROR: Failed to read file\n", {1, 2}, {60, 10}},
      // A directory is refused by its attribute before anything is
      // allocated for it or read from it: its listing comes one record a
      // Read, and records of odd lengths leave the next one misaligned.
      {"directory with a size", "dtb=dir",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_directory(u"dir").reported_size = 4096; },
       EFI_LOAD_ERROR, "ERROR: Failed to read file\n", {}, {}},
      {"directory whose listing fills its size", "dtb=a dtb=b dtb=dir",
       [](FakeVolume& v, fakefw::FakeFirmware&) {
         FakeFile& dir = v.add_directory(u"dir");
         dir.data = pattern(2 * 93, 7);
         dir.read_chunk = 93;
       },
       EFI_LOAD_ERROR, "ERROR: Failed to read file\n", {1, 2}, {}},
      // An empty name opens the directory it is given: the root, whose
      // size of 0 would otherwise load nothing and succeed.
      {"the root, named by an empty name", "dtb=a dtb=b dtb= ", nullptr, EFI_LOAD_ERROR, "ERROR: Failed to read file\n", {1, 2}, {}},
      // A read that claims more than it was asked for must not make the
      // remainder wrap round to nearly 4 GiB.
      {"read claims more than asked", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) {
         FakeFile& c = v.add_file(u"c", pattern(5000, 9));
         c.read_chunk = 1000;
         c.read_overstatement = 5000;
       },
       EFI_LOAD_ERROR, "ERROR: Failed to read file\n", {1, 2, 3}, {5000}},
      // 5400 + 0xfffff000 bytes wrap to 0x518 in 32 bits, which seems to fit
      // the two pages already there: the total is refused instead.
      {"total past 4 GiB", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", {}).reported_size = 0xfffff000; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n", {1, 2}, {}},
      // A file of 4 GiB or more does not fit, whatever its low 32 bits say:
      // taken alone they would read the first 100 bytes, or nothing, and
      // call the file loaded.
      {"file past 4 GiB after two files", "dtb=a dtb=b dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", pattern(100, 9)).reported_size = 0x100000064; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n", {1, 2}, {}},
      {"first file of exactly 4 GiB", "dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", {}).reported_size = 0x100000000; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n", {}, {}},
      // Rounded up to whole pages, 0xfffff001 bytes wrap to 0 in 32 bits:
      // with no block yet, the read would go to address 0.
      {"first file rounds up past 4 GiB", "dtb=c",
       [](FakeVolume& v, fakefw::FakeFirmware&) { v.add_file(u"c", {}).reported_size = 0xfffff001; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n", {}, {}},
  };
  // Every message is an error: shown when only errors pass (log level 4),
  // hidden when not even they do (3); the release rules hold either way.
  for (const int32_t level : {4, 3})
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.what << ", log level " << level);
    stub::log_level = level;
    fw.clear_console();
    real_allocate = real_allocate != nullptr ? real_allocate : fw.boot_services().AllocatePages;
    fw.boot_services().AllocatePages = real_allocate;
    FakeVolume fresh(fw);
    fw.loaded_image().DeviceHandle = fresh.handle();
    fresh.add_file(u"a", pattern(2700, 1));
    fresh.add_file(u"b", pattern(2700, 2));
    // The failing file's reads, apart from those of the files before it.
    const std::string options = row.options;
    const size_t earlier_reads = options.find("dtb=b") == std::string::npos ? 0 : 2;
    if (row.script) row.script(fresh, fw);
    const size_t frees_before = fw.free_pages_calls().size();
    const size_t live_before = fw.live_page_blocks();

    const Result r = load(row.options);

    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.addr, UNTOUCHED);
    EXPECT_EQ(r.size, UNTOUCHED);
    EXPECT_EQ(fw.console_output(), level == 4 ? leveled_output(row.message) : u"");
    std::vector<UINTN> freed;
    for (size_t i = frees_before; i < fw.free_pages_calls().size(); ++i) {
      freed.push_back(fw.free_pages_calls()[i].pages);
    }
    EXPECT_EQ(freed, row.freed);
    EXPECT_EQ(fw.live_page_blocks(), live_before);
    EXPECT_EQ(fresh.open_handles(), 0u);
    EXPECT_EQ(fresh.calls_on_closed_handles(), 0u);
    const std::vector<UINTN>& reads = fresh.read_requests();
    ASSERT_GE(reads.size(), earlier_reads);
    EXPECT_EQ(std::vector<UINTN>(reads.begin() + static_cast<ptrdiff_t>(earlier_reads), reads.end()),
              row.reads_of_last);
  }
}

TEST_F(LoadFiles, MissingOutputReferencesAreRefusedBeforeAnythingIsOpened) {
  volume.add_file(u"a", pattern(10, 1));
  fw.set_load_options(u"dtb=a");
  uint32_t value = UNTOUCHED;
  const CHAR16* word = reinterpret_cast<const CHAR16*>(DTB);
  EXPECT_EQ(load_files_named_by_option(&fw.loaded_image(), word, 8, NO_LIMIT, NO_LIMIT, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(&fw.loaded_image(), word, 8, NO_LIMIT, NO_LIMIT, &value, nullptr),
            EFI_INVALID_PARAMETER);
  // A negative length would be compared as one near 4 GiB.
  uint32_t size = UNTOUCHED;
  EXPECT_EQ(load_files_named_by_option(&fw.loaded_image(), word, -2, NO_LIMIT, NO_LIMIT, &value, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
  EXPECT_EQ(volume.volume_opens(), 0u);
  EXPECT_EQ(fw.allocate_pages_calls().size(), 0u);
}

TEST_F(LoadFiles, OtherOptionWordsAndOddLengths) {
  // The word is compared over its byte length, and the name starts after
  // its length in whole units.
  struct Row {
    const char16_t* word;
    int32_t bytes;
    const char* options;
    std::vector<std::u16string> names;
  };
  const Row rows[] = {
      {u"initrd=", 14, "dtb=a initrd=b", {u"b"}},
      {u"d=", 3, "d=a", {u"=a"}},    // "d" and the low byte of "="
      {u"d", 1, "xd a", {u"d"}},     // no whole unit: the name starts at the match
      {u"", 0, "a b", {u"a", u"b"}},  // an empty word matches everywhere
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    FakeVolume fresh(fw);
    fw.loaded_image().DeviceHandle = fresh.handle();
    for (const std::u16string& name : row.names) fresh.add_file(name, pattern(3, 1));
    fw.set_load_options(fakefw::utf16(row.options));
    uint32_t addr = 0, size = 0;
    ASSERT_EQ(load_files_named_by_option(&fw.loaded_image(), reinterpret_cast<const CHAR16*>(row.word),
                                         row.bytes, NO_LIMIT, NO_LIMIT, &addr, &size),
              EFI_SUCCESS);
    std::vector<std::u16string> opened;
    for (const fakefw::OpenCall& call : fresh.open_calls()) opened.push_back(call.name);
    EXPECT_EQ(opened, row.names);
    EXPECT_EQ(size, 3 * row.names.size());
  }
}

}  // namespace
