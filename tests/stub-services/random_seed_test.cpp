// The random seed table: fresh bytes from the RNG protocol, an earlier
// loader's seed carried over, and the seed wiped from every block that is
// given back.  Seed bytes are compared, never shown.
#include <string.h>

#include <string>
#include <vector>

#include "stub/services/random_seed.h"
#include "stub/support/config_table.h"
#include "stub/support/kernel_guids.h"
#include "tests/fakefw/fake_pool_watch.h"
#include "tests/fakefw/fake_rng.h"
#include "tests/stub-support/stub_test.h"

namespace {

using fakefw::FakeFirmware;
using fakefw::FakeRng;
using fakefw::FreedPoolWatch;
using fakefw::all_zero;
using fakefw::utf16;
using namespace stub;

// Checks how install_random_seed_table builds a seed table from 32 fresh RNG bytes followed by the
// bytes of an earlier table, and what becomes of both blocks. Each table row gets its own fake
// firmware, optionally installs an earlier table, then starts a watch on freed pool blocks before
// making the call. Fresh and inherited bytes follow known patterns, so the tests can tell where
// each part of the result came from. The watch keeps the contents of freed blocks, which is how
// wiping is verified. The last tests cover a missing RNG protocol and read_firmware_random_bytes.
constexpr int NO_EARLIER_TABLE = -1;

// Gives values from 0x41 to 0x7f, repeating every 63 bytes: index 0 gives 0x41, index 62 gives
// 0x7f and index 63 gives 0x41 again. No value is zero, so a byte that was not wiped cannot pass
// an all_zero check.
uint8_t earlier_byte(size_t i) { return static_cast<uint8_t>(0x40 | (i % 0x3f)) + 1; }

// An earlier loader's table of `count` seed bytes in a pool block of its
// own, installed under the seed GUID; null for NO_EARLIER_TABLE.
random_seed_table* install_earlier_table(FakeFirmware& fw, int count) {
  // Having no table differs from having a table with a count of 0, which is still allocated and
  // installed with just its header.
  if (count == NO_EARLIER_TABLE) return nullptr;
  void* block = nullptr;
  const UINTN size = RANDOM_SEED_HEADER_SIZE + static_cast<UINTN>(count);
  EXPECT_EQ(fw.boot_services().AllocatePool(EfiACPIReclaimMemory, size, &block), EFI_SUCCESS);
  auto* table = static_cast<random_seed_table*>(block);
  table->count = static_cast<uint32_t>(count);
  for (int i = 0; i < count; ++i) random_seed_bytes(table)[i] = earlier_byte(i);
  fw.add_configuration_table(TALVO_EFI_RANDOM_SEED_TABLE_GUID, table);
  return table;
}

// A count of 0 holds trivially, which the rows without inherited bytes rely on.
bool holds_earlier_bytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != earlier_byte(i)) return false;
  }
  return true;
}

// The call argument is the index of the GetRNG request that should have filled the buffer, so
// bytes left by another request do not match. Only the fresh part is compared, not any inherited
// bytes after it.
bool holds_rng_bytes(const uint8_t* bytes, size_t call) {
  for (size_t i = 0; i < RANDOM_SEED_FRESH_BYTES; ++i) {
    if (bytes[i] != FakeRng::byte_of(call, i)) return false;
  }
  return true;
}

class StubRandomSeed : public stub_test::FirmwareTest {};

// The tables below give every row a firmware of its own.
TEST(StubRandomSeedInstall, FreshBytesThenTheEarlierSeed) {
  struct Row {
    const char* name;
    int earlier_count;
    bool raw_supported;
    // The fresh 32 plus the earlier count when that lies between 1 and 512: 512 gives 544, while
    // 513 is over the limit and gives 32.
    uint32_t count;         // of the new table
    bool earlier_taken;     // wiped and freed
  };
  const Row rows[] = {
      {"no earlier table", NO_EARLIER_TABLE, true, 32, false},
      {"earlier table of 16", 16, true, 48, true},
      {"earlier table of 0", 0, true, 32, false},
      {"earlier table of 512", 512, true, 544, true},
      {"earlier table of 513 is ignored", 513, true, 32, false},
      {"raw algorithm unsupported", NO_EARLIER_TABLE, false, 32, false},
      {"raw algorithm unsupported, earlier 16", 16, false, 48, true},
  };
  for (const Row& row : rows) {
    stub_test::reset_stub_flags();
    FakeFirmware fw;
    FakeRng rng(fw);
    rng.raw_supported = row.raw_supported;
    random_seed_table* earlier = install_earlier_table(fw, row.earlier_count);
    // Must be in place before the call under test, since it is the only way to see what a block
    // held when it was freed.
    FreedPoolWatch watch(fw);

    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS) << row.name;

    auto* seed = static_cast<random_seed_table*>(get_configuration_table(TALVO_EFI_RANDOM_SEED_TABLE_GUID));
    ASSERT_NE(seed, nullptr) << row.name;
    // Even when the earlier seed is carried over, the result lives in a new block and the old one
    // is not extended.
    ASSERT_NE(seed, earlier) << row.name;
    EFI_MEMORY_TYPE type;
    size_t size;
    ASSERT_TRUE(fw.pool_block(seed, &type, &size)) << row.name;
    EXPECT_EQ(type, EfiACPIReclaimMemory) << row.name;
    EXPECT_EQ(size, 4 + row.count) << row.name;
    EXPECT_EQ(seed->count, row.count) << row.name;

    // The fresh bytes: the raw algorithm's, or the default's after it.
    const size_t filling_call = row.raw_supported ? 0 : 1;
    ASSERT_EQ(rng.calls().size(), filling_call + 1) << row.name;
    EXPECT_TRUE(rng.calls()[0].raw) << row.name;
    EXPECT_EQ(rng.calls()[filling_call].raw, row.raw_supported) << row.name;
    for (const FakeRng::Call& call : rng.calls()) EXPECT_EQ(call.length, 32u) << row.name;
    EXPECT_TRUE(holds_rng_bytes(random_seed_bytes(seed), filling_call)) << row.name;
    // The inherited bytes start right after the fresh ones: for a count of 48, the 16 bytes from
    // offset 32 on.
    EXPECT_TRUE(holds_earlier_bytes(random_seed_bytes(seed) + 32, row.count - 32)) << row.name;

    // The earlier table: wiped on the memory itself, then freed; or left
    // alone, still live and unchanged.
    if (row.earlier_taken) {
      // The earlier pointer serves only as a key here. Its memory is already freed, so the checks
      // read the copy held by the watch.
      const FreedPoolWatch::Freed* freed = watch.find(earlier);
      ASSERT_NE(freed, nullptr) << row.name;
      uint32_t kept_count;
      memcpy(&kept_count, freed->contents.data(), 4);
      // The wipe of an earlier table covers its seed bytes but not its count, unlike a failed new
      // block, which is zeroed header included.
      EXPECT_EQ(kept_count, static_cast<uint32_t>(row.earlier_count)) << row.name << ": count left";
      EXPECT_TRUE(all_zero(freed->contents.data() + 4, freed->contents.size() - 4)) << row.name;
      EXPECT_FALSE(fw.pool_block(earlier, nullptr, nullptr)) << row.name;
    } else if (earlier != nullptr) {
      EXPECT_EQ(watch.find(earlier), nullptr) << row.name;
      ASSERT_TRUE(fw.pool_block(earlier, nullptr, nullptr)) << row.name;
      EXPECT_EQ(earlier->count, static_cast<uint32_t>(row.earlier_count)) << row.name;
      EXPECT_TRUE(holds_earlier_bytes(random_seed_bytes(earlier), row.earlier_count)) << row.name;
    }
    EXPECT_EQ(watch.freed().size(), row.earlier_taken ? 1u : 0u) << row.name;
    // The new table replaces the entry under the same GUID, so no second entry may appear beside
    // it.
    EXPECT_EQ(fw.configuration_tables().size(), 1u) << row.name << ": one seed table";
    EXPECT_TRUE(fw.console_output().empty()) << row.name;
  }
}

// Makes the last step fail, when the new block already holds fresh and inherited seed bytes that
// have to be wiped.
EFI_STATUS EFIAPI refuse_install(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

TEST(StubRandomSeedInstall, FailuresWipeTheNewBlockAndKeepTheEarlierTable) {
  const std::string allocate = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
  const std::string obtain = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
  const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
  struct Row {
    const char* name;
    int earlier_count;
    // A plain function pointer, so the row lambdas cannot capture anything and must work through
    // their two arguments.
    void (*script)(FakeFirmware&, FakeRng&);
    EFI_STATUS status;
    std::string messages;
    bool new_block_freed;
    size_t rng_calls;  // the default algorithm is tried only after EFI_UNSUPPORTED
  };
  // The pool rows expect no RNG request, which fixes the order: allocate first, then ask for
  // bytes. The retaining message depends only on an earlier table being present, so it is expected
  // even for counts of 0 and 513, whose bytes would not be carried over. A refused install reports
  // the same message as a failed GetRNG.
  const Row rows[] = {
      {"pool", NO_EARLIER_TABLE, [](FakeFirmware& f, FakeRng&) { f.fail_pool_allocation(0); },
       EFI_OUT_OF_RESOURCES, allocate, false, 0},
      {"pool, earlier 16", 16, [](FakeFirmware& f, FakeRng&) { f.fail_pool_allocation(0); },
       EFI_OUT_OF_RESOURCES, allocate + retaining, false, 0},
      {"GetRNG", NO_EARLIER_TABLE, [](FakeFirmware&, FakeRng& r) { r.status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, obtain, true, 1},
      {"GetRNG, earlier 0", 0, [](FakeFirmware&, FakeRng& r) { r.status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, obtain + retaining, true, 1},
      {"GetRNG after the fallback, earlier 16", 16,
       [](FakeFirmware&, FakeRng& r) {
         r.raw_supported = false;
         r.status = EFI_NOT_READY;
       },
       EFI_NOT_READY, obtain + retaining, true, 2},
      {"GetRNG, earlier 513", 513, [](FakeFirmware&, FakeRng& r) { r.status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, obtain + retaining, true, 1},
      {"install", NO_EARLIER_TABLE,
       [](FakeFirmware& f, FakeRng&) { f.boot_services().InstallConfigurationTable = refuse_install; },
       EFI_OUT_OF_RESOURCES, obtain, true, 1},
      {"install, earlier 16", 16,
       [](FakeFirmware& f, FakeRng&) { f.boot_services().InstallConfigurationTable = refuse_install; },
       EFI_OUT_OF_RESOURCES, obtain + retaining, true, 1},
  };
  for (const Row& row : rows) {
    stub_test::reset_stub_flags();
    FakeFirmware fw;
    FakeRng rng(fw);
    random_seed_table* earlier = install_earlier_table(fw, row.earlier_count);
    // Runs after the earlier table is in place, because that table needs a pool allocation of its
    // own that must not be the one refused.
    row.script(fw, rng);
    FreedPoolWatch watch(fw);
    // Includes the earlier table's block, so an equal number afterwards means that block is still
    // live and the new one is gone.
    const size_t blocks_before = fw.live_pool_blocks();

    EXPECT_EQ(install_random_seed_table(), row.status) << row.name;
    EXPECT_EQ(rng.calls().size(), row.rng_calls) << row.name;
    EXPECT_EQ(stub_test::printable(fw.console_output()), stub_test::printable(utf16(row.messages.c_str())))
        << row.name;

    // The new block, if there was one, went back zeroed over its whole size.
    if (row.new_block_freed) {
      ASSERT_EQ(watch.freed().size(), 1u) << row.name;
      const FreedPoolWatch::Freed& freed = watch.freed()[0];
      EXPECT_NE(freed.address, earlier) << row.name;
      // The block is sized for the earlier seed before the RNG is asked, so a failed GetRNG still
      // frees the full size: 4 + 32 + 16 = 52 bytes for an earlier 16, but 36 for 513 or for no
      // table.
      const int inherited = row.earlier_count >= 0 && row.earlier_count <= 512 ? row.earlier_count : 0;
      EXPECT_EQ(freed.contents.size(), 36u + inherited) << row.name;
      EXPECT_TRUE(all_zero(freed.contents.data(), freed.contents.size())) << row.name;
    } else {
      EXPECT_TRUE(watch.freed().empty()) << row.name;
    }
    EXPECT_EQ(fw.live_pool_blocks(), blocks_before) << row.name << ": nothing held";

    // The earlier table stays the installed one, unchanged.
    EXPECT_EQ(get_configuration_table(TALVO_EFI_RANDOM_SEED_TABLE_GUID), earlier) << row.name;
    if (earlier != nullptr) {
      EXPECT_EQ(earlier->count, static_cast<uint32_t>(row.earlier_count)) << row.name;
      EXPECT_TRUE(holds_earlier_bytes(random_seed_bytes(earlier), row.earlier_count)) << row.name;
    }
  }
}

TEST_F(StubRandomSeed, NoRngProtocolLeavesEverythingAlone) {
  random_seed_table* earlier = install_earlier_table(fw, 16);
  // Taken after the earlier table is set up, so that only requests made by the call itself would
  // show. None are expected: the protocol is looked up before anything is allocated.
  const size_t requests = fw.pool_requests().size();
  EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.pool_requests().size(), requests);
  EXPECT_TRUE(fw.console_output().empty());
  EXPECT_EQ(get_configuration_table(TALVO_EFI_RANDOM_SEED_TABLE_GUID), earlier);
  EXPECT_TRUE(holds_earlier_bytes(random_seed_bytes(earlier), 16));
}

TEST_F(StubRandomSeed, ReadBytesUsesTheDefaultAlgorithm) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(read_firmware_random_bytes(4, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(memcmp(buffer, "\1\2\3\4", 4), 0) << "buffer left as it was";

  // Created only now, so the call above ran with no RNG protocol installed.
  FakeRng rng(fw);
  uint8_t more[40] = {};
  EXPECT_EQ(read_firmware_random_bytes(40, more), EFI_SUCCESS);
  ASSERT_EQ(rng.calls().size(), 1u);
  // Unlike the seed table, this path does not try the raw algorithm first; its single request goes
  // straight to the default one.
  EXPECT_FALSE(rng.calls()[0].raw);
  EXPECT_EQ(rng.calls()[0].length, 40u);
  bool filled = true;
  // Folding the comparison into one flag means a mismatch reports just false and prints no random
  // bytes.
  for (size_t i = 0; i < sizeof more; ++i) filled &= more[i] == FakeRng::byte_of(0, i);
  EXPECT_TRUE(filled);

  rng.status = EFI_DEVICE_ERROR;
  // The protocol's own status is passed on to the caller, and no message is printed for it.
  EXPECT_EQ(read_firmware_random_bytes(4, buffer), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.console_output().empty());
}

}  // namespace
