/*
 * Builds the device trees that tests feed to the stub and reports what a run left behind in the
 * fake firmware. Trees come from libfdt's sequential writer as trimmed byte vectors, and the
 * big-endian helpers give the bytes to compare properties with. The two ledger functions only read
 * the fake: configuration tables become sorted names, and live pool blocks are listed when no
 * table points at them.
 */
#include "tests/stub-boot/boot_test.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "stub/support/kernel_guids.h"

namespace boot_test {

std::vector<uint8_t> make_tree(const std::vector<std::pair<uint64_t, uint64_t>>& reservations,
                               const std::vector<std::pair<std::string, std::string>>& chosen,
                               bool with_chosen, size_t room) {
  std::vector<uint8_t> buf(room);
  ++pins.depth;  // the sequential writer is not the stub's
  void* t = buf.data();
  int rc = fdt_create(t, static_cast<int>(room));
  // libfdt returns 0 or a negative code here, so or-ing the results leaves rc nonzero once a call
  // has failed, and one check at the end is enough.
  for (const auto& r : reservations) rc |= fdt_add_reservemap_entry(t, r.first, r.second);
  rc |= fdt_finish_reservemap(t);
  rc |= fdt_begin_node(t, "");
  rc |= fdt_property_u32(t, "#address-cells", 1);
  rc |= fdt_property_u32(t, "#size-cells", 1);
  rc |= fdt_property_string(t, "model", "test board");
  if (with_chosen) {
    rc |= fdt_begin_node(t, "chosen");
    for (const auto& p : chosen) rc |= fdt_property_string(t, p.first.c_str(), p.second.c_str());
    rc |= fdt_end_node(t);
  }
  rc |= fdt_end_node(t);
  rc |= fdt_finish(t);
  --pins.depth;
  if (rc != 0) ADD_FAILURE() << "test tree could not be made";
  // The vector is cut to the finished tree, so size() equals totalsize; GivenTreeChecks derives
  // its one-byte-short size from that.
  buf.resize(fdt_totalsize(t));
  return buf;
}

std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out;
  // Highest byte first: 0x88400000 becomes 0, 0, 0, 0, 0x88, 0x40, 0, 0.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> be32(uint32_t v) {
  std::vector<uint8_t> out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

namespace {

struct known_table {
  const EFI_GUID* guid;
  const char* name;
};
const known_table KNOWN_TABLES[] = {
    {&TALVO_EFI_CPU_STATE_TABLE_GUID, "cpu_state"},
    {&TALVO_EFI_MEMRESERVE_TABLE_GUID, "memreserve"},
    {&TALVO_EFI_SCREEN_INFO_TABLE_GUID, "screen_info"},
    {&TALVO_EFI_RANDOM_SEED_TABLE_GUID, "random_seed"},
    {&TALVO_EFI_TPM_EVENT_LOG_TABLE_GUID, "tpm_event_log"},
};

}  // namespace

std::vector<std::string> installed_tables(const fakefw::FakeFirmware& fw) {
  std::vector<std::string> names;
  for (const EFI_CONFIGURATION_TABLE& t : fw.configuration_tables()) {
    std::string name;
    for (const known_table& k : KNOWN_TABLES) {
      if (memcmp(k.guid, &t.VendorGuid, sizeof(EFI_GUID)) == 0) name = k.name;
    }
    if (name.empty()) {
      char hex[12];
      snprintf(hex, sizeof hex, "%08x", t.VendorGuid.Data1);
      name = hex;
    }
    names.push_back(name);
  }
  // Sorting makes the result independent of the order of installation.
  std::sort(names.begin(), names.end());
  return names;
}

held_memory held(const fakefw::FakeFirmware& fw, const fakefw::PlacedPages& placed) {
  held_memory h;
  const auto tables = fw.configuration_tables();
  for (const void* block : fw.live_pool_pointers()) {
    // A block counts as owned by a table only when VendorTable equals its start address.
    const bool in_table = std::any_of(tables.begin(), tables.end(), [&](const EFI_CONFIGURATION_TABLE& t) {
      return t.VendorTable == block;
    });
    if (!in_table) h.pool_outside_tables.push_back(block);
  }
  h.pages = fw.live_page_ranges();
  h.placed = placed.held();
  return h;
}

}  // namespace boot_test
