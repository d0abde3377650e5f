/*
 * Makes test input and runs the decoder on it under controlled memory. Data generators feed the xz
 * tool through temporary files, and the resulting streams are copied so that they end at an
 * inaccessible page. The arena globals are pointed at a similar buffer, which must be set up
 * before a decoding call and outlive it. Decoding goes either through xz_unpack_buffer with
 * recorded messages or through a single xz_decode_stream call that exposes the final positions.
 */
#include "tests/xz/xz_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "startup/startup.h"
#include "xz/crc32.h"
#include "xz/decoder.h"
#include "xz/stream.h"
#include "xz/xz.h"

namespace xz_test {

namespace {

// The process ID separates test processes running in parallel, the counter separates calls within
// one.
std::string temp_path(const char* tag) {
  static int counter = 0;
  return testing::TempDir() + "xz_test_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++) + tag;
}

void write_file(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  // An empty vector may have a null data pointer, which fwrite should not be given.
  if (!data.empty()) {
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  }
  ASSERT_EQ(fclose(f), 0);
}

// A xorshift step: the same seed gives the same sequence everywhere. A state of 0 would stay 0, so
// seeds must be non-zero.
uint32_t next_random(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Recorded by the error callback of unpack().
UnpackResult* g_current = nullptr;
void record_message(const char* message) {
  ++g_current->messages;
  g_current->message = message;
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

Bytes run_xz(const std::string& args, const Bytes& input) {
  const std::string in = temp_path(".in");
  const std::string out = temp_path(".out");
  write_file(in, input);
  // `args` stays unquoted so that the shell splits it into separate options; only the paths are
  // quoted.
  const std::string cmd = "xz " + args + " < '" + in + "' > '" + out + "'";
  const int status = system(cmd.c_str());
  Bytes result = read_file(out);
  unlink(in.c_str());
  unlink(out.c_str());
  // Checked after the files are removed, so a failure leaves none behind. EXPECT is used because
  // ASSERT cannot return from a function with a value.
  EXPECT_EQ(status, 0) << cmd;
  return result;
}

Bytes xz_compress(const std::string& args, const Bytes& input) {
  // With -T1 the block layout does not depend on the machine's cores. Cases that want the threaded
  // layout pass their own -T2.
  const bool threads = args.find("-T") != std::string::npos ||
                       args.find("--threads") != std::string::npos;
  return run_xz("-z -c " + std::string(threads ? "" : "-T1 ") + args, input);
}

Bytes read_file(const std::string& path) {
  Bytes data;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return data;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

std::string corpus_dir() { return XZ_CORPUS_DIR; }

Bytes text_data(size_t size, uint32_t seed) {
  static const char* const words[] = {"kernel ", "boot ", "image ", "memory ", "the ",
                                      "of ",     "page ", "table\n", "cache ", "device ",
                                      "tree ",   "map ",  "stub ",   "0x8000 ", "arena "};
  Bytes out;
  uint32_t s = seed;
  while (out.size() < size) {
    const char* w = words[next_random(s) % (sizeof words / sizeof *words)];
    while (*w != '\0' && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

Bytes arm_code_data(size_t size, uint32_t seed) {
  // Words of a few instruction shapes, a quarter of them BL instructions
  // whose targets cluster, as in compiled code.
  static const uint32_t shapes[] = {0xe59f3000, 0xe1a00004, 0xe3a01000, 0xe5930000,
                                    0xe12fff1e, 0xe92d4010, 0xe8bd8010, 0xe2800001};
  Bytes out;
  uint32_t s = seed;
  static const uint32_t targets[] = {0x100, 0x2340, 0x8000, 0x1f000, 0x40};
  while (out.size() < size) {
    uint32_t r = next_random(s);
    uint32_t word;
    if ((r & 3) == 0) {
      const uint32_t target = targets[(r >> 2) % 5] / 4;
      const uint32_t here = static_cast<uint32_t>(out.size()) / 4;
      // A BL offset counts words from two instructions ahead. For target 0x8000 at byte 0x1000 it
      // is 0x2000 - 0x400 - 2 = 0x1bfe, giving 0xeb001bfe. A backward branch wraps, and the mask
      // keeps its low 24 bits.
      word = 0xeb000000 | ((target - here - 2) & 0xffffff);
    } else {
      word = shapes[(r >> 2) & 7] | ((r >> 8) & 0xf00f);
    }
    // Little-endian, and stops at `size`, so odd lengths end in part of a word.
    for (int i = 0; i < 4 && out.size() < size; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return out;
}

Bytes random_data(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t s = seed;
  for (auto& b : out) b = static_cast<uint8_t>(next_random(s) >> 24);
  return out;
}

uint32_t crc32_of(const Bytes& data) {
  // Built on each call, so callers need no setup of their own.
  xz::crc32_build_table();
  return xz::crc32_continue(0, data.data(), data.size());
}

// Whole pages plus a guard page on either side, with the data pushed to the far end. With
// 4096-byte pages and size 5000, two data pages are used and data_ is at 3 * 4096 - 5000 = 7288,
// ending at 12288 where the rear guard begins. For size 0 data_ points at that guard, so even a
// one-byte read faults.
GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = page_size();
  const size_t pages = (size + page - 1) / page;
  map_size_ = (pages + 2) * page;
  void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    ADD_FAILURE() << "mmap failed";
    abort();
  }
  map_ = static_cast<uint8_t*>(m);
  mprotect(map_, page, PROT_NONE);
  mprotect(map_ + (pages + 1) * page, page, PROT_NONE);
  data_ = map_ + (pages + 1) * page - size;
}

GuardedBuffer::GuardedBuffer(const Bytes& contents) : GuardedBuffer(contents.size()) {
  if (!contents.empty()) memcpy(data_, contents.data(), contents.size());
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_size_); }

uint32_t decoder_arena_bytes() {
  return xz::kDecoderBlockSize + xz::kBranchFilterBlockSize + xz::kLzma2BlockSize;
}

// The start stays 8-byte aligned, as the start-up stack's top is; the guard
// page follows within 7 bytes of the arena's end.
TestArena::TestArena(size_t size) : buffer_((size + 7) & ~static_cast<size_t>(7)) {
  arena_start = reinterpret_cast<uintptr_t>(buffer_.data());
  arena_end = arena_start + size;
  // empty() compares arena_next with arena_start, so it does not hold for an untouched arena, only
  // after arena_next has been brought to the start and no block is live.
  arena_next = 0;
  arena_live_count = 0;
}

uintptr_t TestArena::start() const { return arena_start; }
uintptr_t TestArena::end() const { return arena_end; }
bool TestArena::empty() const { return arena_live_count == 0 && arena_next == arena_start; }

UnpackResult unpack(const uint8_t* input, uint32_t input_size, uint8_t* output, uint32_t room) {
  UnpackResult r;
  g_current = &r;
  r.ret = xz_unpack_buffer(input, input_size, output, room, record_message);
  g_current = nullptr;
  return r;
}

xz::xz_result decode_stream(const uint8_t* input, uint32_t input_size, uint8_t* output,
                            uint32_t room, xz::xz_io_buffers* buffers) {
  xz::crc32_build_table();
  xz::xz_decoder* d = xz::xz_decoder_create(xz::kModeSingleCall, 0);
  if (d == nullptr) {
    ADD_FAILURE() << "arena too small for the decoder";
    return xz::xz_result_no_memory;
  }
  xz::xz_io_buffers b{input, 0, input_size, output, 0, room};
  const xz::xz_result r = xz::xz_decode_stream(*d, b);
  // Done whatever the result, so that the decoder's blocks go back to the arena before the test
  // looks at it.
  xz::xz_decoder_destroy(d);
  if (buffers != nullptr) *buffers = b;
  return r;
}

UnpackResult unpack_guarded(const Bytes& stream, uint32_t room, Bytes* out) {
  GuardedBuffer in(stream);
  GuardedBuffer output(room);
  const UnpackResult r = unpack(in.data(), static_cast<uint32_t>(stream.size()), output.data(), room);
  // Copies all `room` bytes even after a failure; parts never written read as zero from the fresh
  // mapping.
  if (out != nullptr) out->assign(output.data(), output.data() + room);
  return r;
}

// Walks headers and chunks without decoding. It relies on a well-formed stream, with either CRC32
// checks or none.
std::vector<size_t> ignored_init_bytes(const Bytes& s) {
  std::vector<size_t> positions;
  if (s.size() < 12) return positions;
  const uint32_t check_size = s[7] == 0x01 ? 4 : 0;
  size_t p = 12;
  // A zero where a block header's size byte would be marks the Index. A size byte of 2 means (2 +
  // 1) * 4 = 12 bytes.
  while (p < s.size() && s[p] != 0x00) {
    p += (s[p] + 1u) * 4;  // Block Header
    const size_t data_start = p;
    while (p < s.size()) {
      const uint8_t c = s[p];
      if (c == 0x00) {
        ++p;
        break;
      }
      if (c < 0x80) {
        // Sizes are stored less one, high byte first: 01 2B is 299, so 300 bytes follow the 3-byte
        // chunk header.
        p += 3 + ((s[p + 1] << 8) | s[p + 2]) + 1;
        continue;
      }
      const size_t packed = ((s[p + 3] << 8) | s[p + 4]) + 1u;
      // Control bytes from 0xc0 up are followed by an extra properties byte, which makes the chunk
      // header 6 bytes long. The compressed data begins right after it with the range coder's
      // first byte.
      p += c >= 0xc0 ? 6 : 5;
      positions.push_back(p);
      p += packed;
    }
    while ((p - data_start) % 4 != 0) ++p;
    p += check_size;
  }
  return positions;
}

}  // namespace xz_test
