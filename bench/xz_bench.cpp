// xz-bench FILE.xz [ROUNDS]: decodes the stream with the boot image's XZ
// decoder and with liblzma (single-threaded, buffer to buffer), in turn,
// ROUNDS times each (default 7), checks that both give the same bytes, and
// prints each median throughput in MB/s of unpacked data and their ratio.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "startup/startup.h"
#include "xz/xz.h"

namespace {

// Points at the text the decoder last passed to record_message, not a copy of it; main prints it
// when a decode fails.
const char* g_message = nullptr;
void record_message(const char* message) { g_message = message; }

// Only differences between two readings mean anything. The monotonic clock keeps a change of the
// system date out of them.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool read_file(const char* path, std::vector<uint8_t>& data) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return true;
}

// The unpacked size from the stream's Index, found through its footer.
bool unpacked_size(const std::vector<uint8_t>& in, uint64_t& size) {
  // Room for the stream header and the footer, 12 bytes each; it also keeps the subtractions below
  // from wrapping.
  if (in.size() < 2 * LZMA_STREAM_HEADER_SIZE) return false;
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, in.data() + in.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
    return false;
  // The footer gives the Index size. A value larger than the bytes between header and footer would
  // put pos before the data.
  if (footer.backward_size > in.size() - 2 * LZMA_STREAM_HEADER_SIZE) return false;
  // The Index ends where the footer begins: with 1000 bytes of input and a backward_size of 8, it
  // starts at 1000 - 12 - 8 = 980.
  size_t pos = in.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  lzma_index* index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data(), &pos,
                               in.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
    return false;
  size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return true;
}

bool decode_ours(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  alignas(8) static uint8_t arena[ARENA_SIZE];
  arena_start = reinterpret_cast<uintptr_t>(arena);
  arena_end = arena_start + ARENA_SIZE;
  // With 0 here arena_alloc starts again at arena_start, so each round gets the whole arena
  // whatever the one before left live.
  arena_next = 0;
  arena_live_count = 0;
  return xz_unpack_buffer(in.data(), static_cast<uint32_t>(in.size()), out.data(),
                          static_cast<uint32_t>(out.size()), record_message) == 0;
}

bool decode_reference(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(),
                                   &out_pos, out.size()) == LZMA_OK &&
         out_pos == out.size();
}

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty; 7
// values give the fourth smallest, 4 values the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE.xz [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc == 3 ? atoi(argv[2]) : 7;
  std::vector<uint8_t> in;
  uint64_t size = 0;
  // The order matters: the file must be read before its Index is, and size is set only by
  // unpacked_size. A ROUNDS text without a number becomes 0 and is refused here.
  if (!read_file(argv[1], in) || !unpacked_size(in, size) || size > UINT32_MAX || rounds < 1) {
    fprintf(stderr, "%s: %s is not a single .xz stream of at most 4 GiB\n", argv[0], argv[1]);
    return 2;
  }
  // Allocated and zeroed before the clock starts, so neither decoder is charged for it.
  std::vector<uint8_t> ours(size), reference(size);
  std::vector<double> t_ours, t_reference;
  for (int i = 0; i < rounds; ++i) {
    double t0 = now_seconds();
    if (!decode_ours(in, ours)) {
      fprintf(stderr, "%s: this decoder failed: %s\n", argv[0], g_message ? g_message : "?");
      return 1;
    }
    double t1 = now_seconds();
    if (!decode_reference(in, reference)) {
      fprintf(stderr, "%s: liblzma failed\n", argv[0]);
      return 1;
    }
    double t2 = now_seconds();
    t_ours.push_back(t1 - t0);
    t_reference.push_back(t2 - t1);
  }
  // Each round overwrites both buffers, so this compares the last round's output, outside the
  // timed part.
  if (ours != reference) {
    fprintf(stderr, "%s: the two decoders disagree\n", argv[0]);
    return 1;
  }
  // 50,000,000 bytes at a median of 0.5 s give 50 / 0.5 = 100 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  const double ours_mbs = mb / median(t_ours);
  const double reference_mbs = mb / median(t_reference);
  printf("input: %zu bytes, unpacked: %llu bytes, %d rounds\n", in.size(),
         static_cast<unsigned long long>(size), rounds);
  printf("ours:      %8.1f MB/s (median)\n", ours_mbs);
  printf("reference: %8.1f MB/s (median, liblzma %s)\n", reference_mbs, lzma_version_string());
  printf("ratio ours/reference: %.2f\n", ours_mbs / reference_mbs);
  return 0;
}
