// Helpers shared by the XZ decoder's host tests: streams made by the xz
// tool, test data, guarded buffers, the arena and decoding calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "startup/layout.h"
#include "xz/result.h"

namespace xz_test {

using Bytes = std::vector<uint8_t>;

// Runs the installed xz with `args` (e.g. "-z --check=crc32") over `input`
// and returns its standard output; fails the test if xz fails.
Bytes run_xz(const std::string& args, const Bytes& input);
// Compresses with "xz -z -c -T1 " + args unless args names its own -T.
Bytes xz_compress(const std::string& args, const Bytes& input);

Bytes read_file(const std::string& path);
std::string corpus_dir();

// Deterministic test data.
Bytes text_data(size_t size, uint32_t seed = 1);
Bytes arm_code_data(size_t size, uint32_t seed = 2);
Bytes random_data(size_t size, uint32_t seed = 3);

uint32_t crc32_of(const Bytes& data);

// `size` bytes that end right before an inaccessible page (and begin right
// after one when `guard_front`), so that any access past the end faults.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  GuardedBuffer(const Bytes& contents);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The sum of the decoder's three arena blocks.
uint32_t decoder_arena_bytes();

// Points the arena globals at a fresh arena of `size` bytes (by default the
// image's) that ends (within 7 bytes) at a guard page, as the unpack driver
// does on the target.
class TestArena {
 public:
  explicit TestArena(size_t size = ARENA_SIZE);
  uintptr_t start() const;
  uintptr_t end() const;
  // No block live and the arena reset to its start.
  bool empty() const;

 private:
  GuardedBuffer buffer_;
};

struct UnpackResult {
  int ret = 0;
  int messages = 0;
  std::string message;
};

// xz_unpack_buffer with a recording callback.
UnpackResult unpack(const uint8_t* input, uint32_t input_size, uint8_t* output, uint32_t room);

// One xz_decode_stream call on a decoder from the arena (created and
// destroyed around it); `buffers` holds the final positions.
xz::xz_result decode_stream(const uint8_t* input, uint32_t input_size, uint8_t* output,
                            uint32_t room, xz::xz_io_buffers* buffers = nullptr);

// Decodes `stream` placed against guard pages with an output of exactly
// `room` bytes that ends at a guard page; the output is returned in `out`.
UnpackResult unpack_guarded(const Bytes& stream, uint32_t room, Bytes* out = nullptr);

// Positions of the first range-coder initialisation byte of every LZMA
// chunk of a single-block-per-header stream (bytes the decoder ignores).
std::vector<size_t> ignored_init_bytes(const Bytes& stream);

}  // namespace xz_test
