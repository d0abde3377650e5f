// Shared set-up of the boot-sequence tests: a fresh fake firmware with the
// placement and exit doubles, the stub's globals at their load-time values,
// the seams' records, a view of device trees and the ledger of what a run
// left installed and allocated.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>

#include <string>
#include <vector>

#include "stub/boot/cpu_regs.h"
#include "stub/boot/cpu_state.h"
#include "stub/boot/exit_boot_services.h"
#include "tests/fakefw/fake_exit.h"
#include "tests/fakefw/fake_placed_pages.h"
#include "tests/fakefw/fakefw.h"
#include "tests/stub-support/stub_test.h"

namespace boot_test {

// Pins of the stack-guard slot, and libfdt calls made without one.
struct pin_ledger {
  int depth = 0;
  size_t pins = 0;
  size_t mismatched_unpins = 0;
  size_t unpinned_fdt_calls = 0;
};
extern pin_ledger pins;

// What the branch into the start-up was given.
struct handover_record {
  bool taken = false;
  uint32_t r0 = 0, r1 = 0, r2 = 0;
  stub::cpu_state_record cpu_state = {};
};
extern handover_record handover;
struct handed_over {};

// Supervisor mode, MMU off, long descriptors available.
constexpr stub::host_cpu_registers DEFAULT_CPU = {0x600001d3, 0x00c50878, 0, 0x10101105};

inline void reset_boot_globals() {
  stub_test::reset_stub_flags();
  stub::host_cpu = DEFAULT_CPU;
  stub::cpu_state_table = nullptr;
  stub::runtime_map = nullptr;
  stub::runtime_map_count = 0;
  stub::runtime_virtual_base = 0x20000000;
  stub::flat_runtime_mapping = 0;
  pins = {};
  handover = {};
}

class BootTest : public ::testing::Test {
 protected:
  BootTest() : placed(fw), exit(fw) { reset_boot_globals(); }
  ~BootTest() override {
    EXPECT_EQ(pins.unpinned_fdt_calls, 0u) << "libfdt called without the stack-guard pin";
    EXPECT_EQ(pins.mismatched_unpins, 0u);
    EXPECT_EQ(pins.depth, 0);
  }
  // Console output as ASCII, line feeds kept, carriage returns dropped.
  std::string console() const {
    std::string out;
    for (char16_t u : fw.console_output()) {
      if (u != u'\r') out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    }
    return out;
  }

  fakefw::FakeFirmware fw;
  fakefw::PlacedPages placed;
  fakefw::ExitServices exit;
};

// Reads a tree with the slot pinned as the stub would.
class TreeView {
 public:
  explicit TreeView(const void* fdt) : fdt_(fdt) {}
  int node(const char* path) const {
    Pin p;
    return fdt_path_offset(fdt_, path);
  }
  // The property's bytes, or "absent".
  bool has(const char* path, const char* name) const { return bytes(path, name, nullptr); }
  std::vector<uint8_t> prop(const char* path, const char* name) const {
    std::vector<uint8_t> out;
    bytes(path, name, &out);
    return out;
  }
  std::string str(const char* path, const char* name) const {
    std::vector<uint8_t> b = prop(path, name);
    return std::string(b.begin(), b.end());
  }
  uint64_t u64(const char* path, const char* name) const {
    std::vector<uint8_t> b = prop(path, name);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
  }
  int reservations() const {
    Pin p;
    return fdt_num_mem_rsv(fdt_);
  }
  uint32_t totalsize() const { return fdt_totalsize(fdt_); }

 private:
  struct Pin {
    Pin() { ++pins.depth; }
    ~Pin() { --pins.depth; }
  };
  bool bytes(const char* path, const char* name, std::vector<uint8_t>* out) const {
    Pin p;
    const int n = fdt_path_offset(fdt_, path);
    if (n < 0) return false;
    int len = 0;
    const auto* v = static_cast<const uint8_t*>(fdt_getprop(fdt_, n, name, &len));
    if (v == nullptr) return false;
    if (out != nullptr) out->assign(v, v + len);
    return true;
  }
  const void* fdt_;
};

// A device tree made with libfdt's sequential writer: root cells, optional
// reservations, and optional "/chosen" properties (name, string value).
std::vector<uint8_t> make_tree(const std::vector<std::pair<uint64_t, uint64_t>>& reservations,
                               const std::vector<std::pair<std::string, std::string>>& chosen,
                               bool with_chosen, size_t room = 4096);

// Bytes of a big-endian value.
std::vector<uint8_t> be64(uint64_t v);
std::vector<uint8_t> be32(uint32_t v);

// Names of the configuration tables installed now, by GUID ("cpu_state",
// "memreserve", "screen_info", "random_seed", "tpm_event_log", or the hex
// form of another GUID).
std::vector<std::string> installed_tables(const fakefw::FakeFirmware& fw);

// What is still held: pool blocks not referenced by an installed table,
// and page ranges (fake firmware's own and placed ones).
struct held_memory {
  std::vector<const void*> pool_outside_tables;
  std::vector<std::pair<uint64_t, UINTN>> pages;
  std::vector<std::pair<uint64_t, UINTN>> placed;
};
held_memory held(const fakefw::FakeFirmware& fw, const fakefw::PlacedPages& placed);

}  // namespace boot_test
