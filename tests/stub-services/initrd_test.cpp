// The initial RAM disk through Load File 2 on the initrd media device path.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "services_test.h"
#include "stub/services/initrd.h"
#include "tests/fakefw/fake_load_file2.h"

namespace {

using namespace stub;
using fakefw::FakeLoadFile2;
using services_test::memory_at;
using services_test::pattern;

using services_test::UNTOUCHED;
constexpr uint32_t NO_LIMIT = 0xffffffff;
const char* const LOADED_MESSAGE = "Loaded initrd from TALVO_EFI_INITRD_MEDIA_GUID device path\n";

class InitrdLoad : public stub_test::FirmwareTest {
 protected:
  // And the size the pages were allocated for.
  struct Result : services_test::LoadResult {
    uint32_t block = UNTOUCHED;
  };
  Result load(uint32_t hard_limit = NO_LIMIT) {
    Result r;
    r.status = load_initrd_from_device_path(&fw.loaded_image(), &r.addr, &r.size, NO_LIMIT,
                                            hard_limit, &r.block);
    return r;
  }
};

TEST_F(InitrdLoad, MediaPathIsTheKernelsVendorNode) {
  const std::vector<uint8_t> bytes = fakefw::initrd_media_path_bytes();
  ASSERT_EQ(sizeof initrd_media_device_path, bytes.size());
  EXPECT_EQ(memcmp(&initrd_media_device_path, bytes.data(), bytes.size()), 0);
}

TEST_F(InitrdLoad, ProviderFillsPagesBelowTheCeiling) {
  FakeLoadFile2 provider(fw, pattern(10000, 4));
  const Result r = load(0xfffeffff);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 10000u);
  EXPECT_EQ(r.block, 10000u);
  EXPECT_EQ(memory_at(r.addr, r.size), pattern(10000, 4));
  EXPECT_EQ(r.addr % EFI_PAGE_SIZE, 0u);
  ASSERT_EQ(fw.allocate_pages_calls().size(), 1u);
  const fakefw::AllocatePagesCall& alloc = fw.allocate_pages_calls()[0];
  EXPECT_EQ(alloc.type, AllocateMaxAddress);
  EXPECT_EQ(alloc.memory_type, EfiLoaderData);
  EXPECT_EQ(alloc.pages, 3u);
  EXPECT_EQ(alloc.address_in, 0xfffeffffu);
  EXPECT_EQ(fw.live_page_blocks(), 1u);
  EXPECT_EQ(fw.console_output(), services_test::leveled_output(LOADED_MESSAGE));

  // Both calls name what is left of the media path once the provider's own
  // path is covered: its end node; neither asks for a boot-policy load.
  ASSERT_EQ(provider.calls().size(), 2u);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(&initrd_media_device_path) + 20;
  for (const fakefw::LoadFileCall& call : provider.calls()) {
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(call.file_path), end);
    EXPECT_EQ(call.boot_policy, 0);
  }
  EXPECT_EQ(provider.calls()[0].size_in, 0u);
  EXPECT_EQ(provider.calls()[0].buffer, nullptr);
  EXPECT_EQ(provider.calls()[1].size_in, 10000u);
  EXPECT_EQ(provider.calls()[1].buffer, reinterpret_cast<void*>(static_cast<uintptr_t>(r.addr)));
}

// The report of a load is information: hidden at log level 6 ("quiet"
// hides it too), shown from 7, the default, on.
TEST_F(InitrdLoad, LoadReportIsInformation) {
  FakeLoadFile2 provider(fw, pattern(100, 2));
  for (const int32_t level : {6, 7}) {
    SCOPED_TRACE(level);
    stub::log_level = level;
    fw.clear_console();
    ASSERT_EQ(load().status, EFI_SUCCESS);
    EXPECT_EQ(fw.console_output(), level == 7 ? services_test::leveled_output(LOADED_MESSAGE) : u"");
  }
}

TEST_F(InitrdLoad, SizeIsWhatTheLoadReturned) {
  // A provider that delivers less than it announced: the size handed on is
  // what it delivered, and the pages are still those of the size announced.
  FakeLoadFile2 provider(fw, pattern(3000, 5));
  provider.size_query_answer = 9000;
  const Result r = load();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 3000u);
  EXPECT_EQ(r.block, 9000u);
  EXPECT_EQ(provider.calls()[1].size_in, 9000u);
  EXPECT_EQ(fw.live_page_ranges(), (std::vector<std::pair<uint64_t, UINTN>>{{r.addr, 3}}));
}

TEST_F(InitrdLoad, FailuresAndAbsence) {
  struct Row {
    const char* what;
    std::function<void(FakeLoadFile2&, fakefw::FakeFirmware&)> script;
    EFI_STATUS status;
    bool absent;          // EFI_SUCCESS with 0 and 0
    size_t allocations;   // AllocatePages calls
    size_t load_calls;    // LoadFile calls
  };
  static std::vector<uint8_t> elsewhere;
  elsewhere = fakefw::initrd_media_path_bytes();
  elsewhere[4] ^= 1;  // another vendor GUID
  static EFI_STATUS locate_status;
  static EFI_STATUS handle_status;
  // HandleProtocol answering status for every handle.
  const auto handle_lookup_returns = [](EFI_STATUS status) {
    return [status](FakeLoadFile2&, fakefw::FakeFirmware& f) {
      handle_status = status;
      f.boot_services().HandleProtocol = [](EFI_HANDLE, const EFI_GUID*, void**) {
        return handle_status;
      };
    };
  };
  const Row rows[] = {
      {"no provider", [](FakeLoadFile2&, fakefw::FakeFirmware&) {}, EFI_SUCCESS, true, 0, 0},
      {"size query succeeds",
       [](FakeLoadFile2& p, fakefw::FakeFirmware&) { p.size_query_status = EFI_SUCCESS; },
       EFI_LOAD_ERROR, false, 0, 1},
      {"size query fails",
       [](FakeLoadFile2& p, fakefw::FakeFirmware&) { p.size_query_status = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR, false, 0, 1},
      {"size query answers 0",
       [](FakeLoadFile2& p, fakefw::FakeFirmware&) { p.size_query_answer = 0; },
       EFI_INVALID_PARAMETER, false, 0, 1},
      {"size query answers too little",
       [](FakeLoadFile2& p, fakefw::FakeFirmware&) { p.size_query_answer = 100; },
       EFI_LOAD_ERROR, false, 1, 2},
      {"load fails",
       [](FakeLoadFile2& p, fakefw::FakeFirmware&) { p.load_status = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR, false, 1, 2},
      // More delivered than there was room for: the kernel would be told of
      // bytes past the pages.
      {"load claims more than its room",
       [](FakeLoadFile2& p, fakefw::FakeFirmware&) { p.load_overstatement = 4096; },
       EFI_LOAD_ERROR, false, 1, 2},
      {"no room below the ceiling",
       [](FakeLoadFile2&, fakefw::FakeFirmware& f) { f.allocate_pages_status = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, false, 1, 1},
      {"allocation finds nothing",
       [](FakeLoadFile2&, fakefw::FakeFirmware& f) { f.allocate_pages_status = EFI_NOT_FOUND; },
       EFI_SUCCESS, true, 1, 1},
      {"locate fails otherwise",
       [](FakeLoadFile2&, fakefw::FakeFirmware& f) {
         locate_status = EFI_DEVICE_ERROR;
         f.boot_services().LocateDevicePath = [](const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**,
                                                 EFI_HANDLE*) { return locate_status; };
       },
       EFI_DEVICE_ERROR, false, 0, 0},
      {"handle lookup finds nothing", handle_lookup_returns(EFI_NOT_FOUND), EFI_SUCCESS, true, 0, 0},
      {"handle lookup fails otherwise", handle_lookup_returns(EFI_UNSUPPORTED), EFI_UNSUPPORTED,
       false, 0, 0},
  };
  const EFI_BOOT_SERVICES original = fw.boot_services();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fw.boot_services() = original;
    fw.allocate_pages_status = EFI_SUCCESS;
    fw.clear_console();
    // "no provider" has one on another vendor path, which must not be
    // taken, and the media path itself on a handle without Load File 2,
    // which must not be found.
    const bool offered = strcmp(row.what, "no provider") != 0;
    FakeLoadFile2 provider(fw, pattern(5000, 6), offered ? fakefw::initrd_media_path_bytes() : elsewhere);
    static char path_only_handle;
    static std::vector<uint8_t> path_only = fakefw::initrd_media_path_bytes();
    if (!offered) fw.install_protocol(&path_only_handle, EFI_DEVICE_PATH_PROTOCOL_GUID, path_only.data());
    row.script(provider, fw);
    const size_t allocations_before = fw.allocate_pages_calls().size();
    const size_t live_before = fw.live_page_blocks();

    const Result r = load();

    EXPECT_EQ(r.status, row.status);
    if (row.absent) {
      EXPECT_EQ(r.addr, 0u);
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(r.block, 0u);
    } else {
      EXPECT_EQ(r.addr, UNTOUCHED);
      EXPECT_EQ(r.size, UNTOUCHED);
      EXPECT_EQ(r.block, UNTOUCHED);
    }
    EXPECT_EQ(fw.console_output(), u"");
    EXPECT_EQ(fw.allocate_pages_calls().size() - allocations_before, row.allocations);
    EXPECT_EQ(provider.calls().size(), row.load_calls);
    // Whatever was allocated was released.
    EXPECT_EQ(fw.live_page_blocks(), live_before);
    fw.remove_handle(&path_only_handle);
  }
  fw.boot_services() = original;
}

TEST_F(InitrdLoad, MissingOutputReferencesAreRefused) {
  FakeLoadFile2 provider(fw, pattern(100, 1));
  uint32_t value = UNTOUCHED;
  uint32_t other = UNTOUCHED;
  EXPECT_EQ(load_initrd_from_device_path(&fw.loaded_image(), nullptr, &value, NO_LIMIT, NO_LIMIT, &other),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_device_path(&fw.loaded_image(), &value, nullptr, NO_LIMIT, NO_LIMIT, &other),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_device_path(&fw.loaded_image(), &value, &other, NO_LIMIT, NO_LIMIT, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, UNTOUCHED);
  EXPECT_EQ(other, UNTOUCHED);
  EXPECT_TRUE(provider.calls().empty());
}

TEST_F(InitrdLoad, ProviderOnAShorterPathGetsTheRest) {
  // A provider whose own path is only the end node covers none of the
  // vendor node: LoadFile is handed the whole media path.
  FakeLoadFile2 provider(fw, pattern(100, 1), {0x7f, 0xff, 0x04, 0x00});
  const Result r = load();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_FALSE(provider.calls().empty());
  EXPECT_EQ(reinterpret_cast<const void*>(provider.calls()[0].file_path),
            reinterpret_cast<const void*>(&initrd_media_device_path));
}

}  // namespace
