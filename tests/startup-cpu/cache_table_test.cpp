// The processor table and the cache code as linked into the image: read out
// of image.elf, so that what is checked is what the processor executes.
//
// - Each MIDR of a table of processors (every QEMU model, as QEMU reports
//   them, and the edge cases of the matching rules) must select the right
//   row, and that row's slots must reach the right routines.
// - Every instruction of the cache code must exist on ARMv4: no BX, no
//   barrier instructions, no MOVW/MOVT; the barriers are CP15 operations.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Just enough of a little-endian ELF32 reader: sections and symbols.
class Elf32 {
 public:
  explicit Elf32(const char* path) {
    std::ifstream in(path, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (data_.size() < 52 || std::memcmp(data_.data(), "\x7f" "ELF\x01\x01", 6) != 0) {
      data_.clear();
      return;
    }
    const uint32_t shoff = u32(0x20);
    const uint16_t shentsize = u16(0x2e), shnum = u16(0x30);
    for (uint32_t i = 0; i < shnum; ++i) {
      const uint32_t at = shoff + i * shentsize;
      sections_.push_back({u32(at + 4), u32(at + 12), u32(at + 16), u32(at + 20),
                           u32(at + 24)});
    }
    for (const Section& s : sections_) {
      if (s.type != 2) continue;  // SHT_SYMTAB
      const Section& strtab = sections_.at(s.link);
      for (uint32_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
        const char* name = reinterpret_cast<const char*>(&data_[strtab.offset + u32(at)]);
        const uint32_t value = u32(at + 4);
        if (name[0] == '$') {
          mapping_[value] = name[1];  // $a code, $d data
        } else if (name[0] != '\0') {
          symbols_.emplace(name, value);
          if ((data_[at + 12] & 0xf) == 2) functions_[value] = name;  // STT_FUNC
        }
      }
    }
  }

  bool ok() const { return !data_.empty(); }

  bool has(const std::string& name) const { return symbols_.count(name) != 0; }
  // Addresses of the symbols whose names begin with prefix.
  std::vector<uint32_t> symbols_with_prefix(const std::string& prefix) const {
    std::vector<uint32_t> out;
    for (const auto& s : symbols_) {
      if (s.first.compare(0, prefix.size(), prefix) == 0) out.push_back(s.second);
    }
    return out;
  }
  uint32_t symbol(const std::string& name) const { return symbols_.at(name); }

  std::string function_at(uint32_t addr) const {
    auto it = functions_.find(addr);
    return it == functions_.end() ? "?" : it->second;
  }

  // The word at a link address inside an allocated, file-backed section.
  uint32_t word(uint32_t addr) const {
    for (const Section& s : sections_) {
      if (s.type == 1 && s.addr != 0 && addr >= s.addr && addr + 4 <= s.addr + s.size)
        return u32(s.offset + (addr - s.addr));
    }
    ADD_FAILURE() << "no section holds 0x" << std::hex << addr;
    return 0;
  }

  // True when the word at addr is code by the assembler's mapping symbols.
  bool is_code(uint32_t addr) const {
    auto it = mapping_.upper_bound(addr);
    return it != mapping_.begin() && std::prev(it)->second == 'a';
  }

 private:
  struct Section {
    uint32_t type, addr, offset, size, link;
  };
  uint16_t u16(uint32_t at) const { return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8); }
  uint32_t u32(uint32_t at) const {
    return uint32_t{data_[at]} | uint32_t{data_[at + 1]} << 8 | uint32_t{data_[at + 2]} << 16 |
           uint32_t{data_[at + 3]} << 24;
  }

  std::vector<uint8_t> data_;
  std::vector<Section> sections_;
  std::map<std::string, uint32_t> symbols_;
  std::map<uint32_t, std::string> functions_;
  std::map<uint32_t, char> mapping_;
};

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

constexpr uint32_t kReturn = 0xe1a0f00e;  // MOV pc, lr
constexpr int kRows = 19;
constexpr int kRowBytes = 20;

// What a slot does: "none" for a return, else the routine its branch reaches.
std::string slot_target(const Elf32& elf, uint32_t at) {
  const uint32_t insn = elf.word(at);
  if (insn == kReturn) return "none";
  if ((insn & 0xff000000) != 0xea000000) return "not a branch or return";
  int32_t offset = static_cast<int32_t>(insn << 8) >> 6;
  return elf.function_at(at + 8 + static_cast<uint32_t>(offset));
}

struct Row {
  std::string on, off, clean;
};

// The rows as the system defines them.
const Row kExpectedRows[kRows] = {
    {"none", "none", "none"},
    {"none", "none", "none"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "none"},
    {"caches_on_pmsa_v3", "caches_off_pmsa_v3", "caches_clean_pmsa_v3"},
    {"caches_on_pmsa_v4", "caches_off_pmsa_v4", "caches_clean_pmsa_v4"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v5tej"},
    {"none", "none", "none"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v4_by_reading"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v4_by_reading"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v4_by_reading"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v5tej"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v5tej"},
    {"caches_on_fa526_core", "caches_off_vmsa_v4", "caches_clean_fa526_core"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v4_by_reading"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v4_by_reading"},
    {"caches_on_vmsa_v4", "caches_off_vmsa_v4", "caches_clean_v5tej"},
    {"caches_on_vmsa_v6", "caches_off_vmsa_v4", "caches_clean_v6"},
    {"caches_on_v7", "caches_off_v7", "caches_clean_v7"},
    {"none", "none", "none"},
};

class CpuCacheTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { elf_ = new Elf32(IMAGE_ELF); }
  static void TearDownTestSuite() {
    delete elf_;
    elf_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(elf_->ok()) << "cannot read " << IMAGE_ELF;
    ASSERT_TRUE(elf_->has("cpu_cache_op_table"));
    table_ = elf_->symbol("cpu_cache_op_table");
  }

  // The first row that the MIDR matches, walking the table in the image.
  int matching_row(uint32_t midr) const {
    for (int row = 0; row < kRows; ++row) {
      const uint32_t id = elf_->word(table_ + row * kRowBytes);
      const uint32_t mask = elf_->word(table_ + row * kRowBytes + 4);
      if (((midr ^ id) & mask) == 0) return row;
    }
    return -1;
  }

  Row slots(int row) const {
    const uint32_t at = table_ + row * kRowBytes;
    return {slot_target(*elf_, at + 8), slot_target(*elf_, at + 12),
            slot_target(*elf_, at + 16)};
  }

  static Elf32* elf_;
  uint32_t table_ = 0;
};

Elf32* CpuCacheTable::elf_ = nullptr;

struct Processor {
  const char* name;
  uint32_t midr;
  int row;
};

const Processor kProcessors[] = {
    // QEMU's models, with the MIDR each reports under qemu-system-arm 7.2.
    {"arm926", 0x41069265, 5},
    {"arm946", 0x41059461, 4},
    {"arm1026", 0x4106a262, 15},
    {"arm1136", 0x4117b363, 16},
    {"arm1136-r2", 0x4107b362, 16},
    {"arm1176", 0x410fb767, 17},
    {"arm11mpcore", 0x410fb022, 17},
    {"sa1100", 0x4401a11b, 7},
    {"sa1110", 0x6901b119, 8},
    {"ti925t", 0x54029252, 13},
    {"pxa250", 0x69052100, 14},
    {"pxa270", 0x69054110, 14},
    {"cortex-a7", 0x410fc075, 17},
    {"cortex-a8", 0x410fc080, 17},
    {"cortex-a9", 0x410fc090, 17},
    {"cortex-a15", 0x414fc0f0, 17},
    {"cortex-r5", 0x411fc153, 17},
    // Edge cases of the matching rules.
    {"CPUID scheme, other implementer and part", 0x510f06f0, 17},
    {"CPUID scheme, everything else zero", 0x000f0000, 17},
    {"part 0x946 with ARMv5TE (not the general ARMv5TE row)", 0x41059460, 4},
    {"part 0x926 with ARMv5TEJ (not the general ARMv5TEJ row)", 0x41069260, 5},
    {"part 0x926 with ARMv5TE goes to the general row", 0x41059260, 14},
    {"ARM7 format, ARMv4T, part 0x720 (ARM720T)", 0x41807200, 2},
    {"ARM7 format, ARMv3, part 0x710", 0x41007100, 1},
    {"ARM7 format, ARMv3, variant bits set", 0x41087100, 6},
    {"ARM7 format, other implementer", 0x69007300, 6},
    {"ARM740T", 0x41807400, 3},
    {"ARM940T", 0x41029400, 4},
    {"ARM, format older than ARM7", 0x41560300, 0},
    {"ARMv6 part outside the ARM11 numbering", 0x4107a000, 18},
    {"ARMv4 with no row of its own", 0x69041234, 18},
    {"ARMv3 field, not ARM7 format", 0x66031234, 18},
    {"implementer 0x56 ARMv4 gets nothing", 0x56041234, 18},
    {"SA-110 part a10", 0x4401a100, 7},
    {"part a12 is not StrongARM", 0x4401a120, 18},
    {"implementer 0x56, parts 0x690-0x69f", 0x5605690f, 9},
    {"implementer 0x56, variant 1, part 0x8xx", 0x56158a01, 10},
    {"implementer 0x56, other ARMv5TE", 0x56251234, 11},
    {"implementer 0x66 part 0x526, odd fields", 0x66035263, 12},
    {"implementer 0x66 part 0x526, even architecture", 0x66025261, 13},
    {"ARM920T", 0x41129200, 13},
};

TEST_F(CpuCacheTable, RowsReachTheRoutinesTheSystemDefines) {
  for (int row = 0; row < kRows; ++row) {
    const Row got = slots(row);
    EXPECT_EQ(kExpectedRows[row].on, got.on) << "row " << row << " caches-on slot";
    EXPECT_EQ(kExpectedRows[row].off, got.off) << "row " << row << " caches-off slot";
    EXPECT_EQ(kExpectedRows[row].clean, got.clean) << "row " << row << " clean slot";
  }
  // The last row ends every search.
  EXPECT_EQ(0u, elf_->word(table_ + 18 * kRowBytes + 4));
}

TEST_F(CpuCacheTable, EachProcessorSelectsItsRow) {
  for (const Processor& p : kProcessors) {
    const int row = matching_row(p.midr);
    EXPECT_EQ(p.row, row) << p.name << " (MIDR 0x" << std::hex << p.midr << ")";
    if (row >= 0 && row == p.row) {
      const Row got = slots(row);
      EXPECT_EQ(kExpectedRows[p.row].on, got.on) << p.name;
      EXPECT_EQ(kExpectedRows[p.row].clean, got.clean) << p.name;
    }
  }
}

TEST_F(CpuCacheTable, EntryPointsLieOn32Bytes) {
  for (const char* name : {"enable_caches", "disable_caches", "clean_caches_for_range"}) {
    ASSERT_TRUE(elf_->has(name)) << name;
    EXPECT_EQ(0u, elf_->symbol(name) % 32) << name;
  }
  EXPECT_EQ(0u, elf_->symbol("hyp_stub_vectors") % 32);
}

// Every code word of the cache section, which cores from ARMv4 on execute,
// but the ISB instructions marked as ARMv7-only, each of which a
// conditional branch before it skips on the other cores.
TEST_F(CpuCacheTable, CacheCodeRunsOnArmv4) {
  const uint32_t begin = elf_->symbol("startup_cache_start");
  const uint32_t end = elf_->symbol("startup_cache_end");
  ASSERT_LT(begin, end);
  const std::vector<uint32_t> isb_sites = elf_->symbols_with_prefix("armv7_only_isb_");
  EXPECT_FALSE(isb_sites.empty());
  for (uint32_t site : isb_sites) {
    EXPECT_EQ(0xf57ff06fu, elf_->word(site)) << "ISB expected at " << hex(site);
    const uint32_t before = elf_->word(site - 4);
    EXPECT_EQ(0x0a000000u, before & 0x0f000000) << "no branch before the ISB at " << hex(site);
    EXPECT_NE(0xe0000000u, before & 0xf0000000) << "unconditional branch before " << hex(site);
  }
  int code_words = 0;
  for (uint32_t at = begin; at < end; at += 4) {
    if (!elf_->is_code(at)) continue;
    ++code_words;
    const uint32_t w = elf_->word(at);
    const std::string where = hex(w) + " at " + hex(at);
    if (std::find(isb_sites.begin(), isb_sites.end(), at) != isb_sites.end()) continue;
    EXPECT_NE(0xf0000000u, w & 0xf0000000) << "unconditional-space instruction " << where;
    EXPECT_NE(0x012fff10u, w & 0x0ffffff0) << "BX " << where;
    EXPECT_NE(0x012fff30u, w & 0x0ffffff0) << "BLX " << where;
    EXPECT_NE(0x03000000u, w & 0x0ff00000) << "MOVW " << where;
    EXPECT_NE(0x03400000u, w & 0x0ff00000) << "MOVT " << where;
    EXPECT_NE(0x0160006eu, w & 0x0fffffff) << "ERET " << where;
    EXPECT_NE(0x01400070u, w & 0x0ff000f0) << "HVC " << where;
  }
  EXPECT_GT(code_words, 200);
}

}  // namespace
