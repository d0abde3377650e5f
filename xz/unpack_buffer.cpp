/*
 * Runs one complete single-call decode: the CRC table is built, a decoder is assembled from three
 * arena blocks, the stream is decoded straight into the caller's output, and the blocks are
 * released. The result code then becomes either 0 or a fixed message passed to the caller's
 * `error`.
 */
#include "lib/lib.h"
#include "xz/allocator.h"
#include "xz/crc32.h"
#include "xz/decoder.h"
#include "xz/xz.h"

namespace xz {

// Returns null if an allocation fails, after giving back the blocks already obtained, so the
// caller has nothing to release.
xz_decoder* xz_decoder_create(uint32_t mode, uint32_t dict_ceiling) {
  auto* d = static_cast<xz_decoder*>(arena_alloc(kDecoderBlockSize));
  if (d == nullptr) return nullptr;
  d->mode = mode;
  auto* f = static_cast<branch_filter_state*>(arena_alloc(kBranchFilterBlockSize));
  if (f == nullptr) {
    arena_release(d);
    return nullptr;
  }
  f->single_call = mode == kModeSingleCall ? 1 : 0;
  d->branch_filter = f;
  auto* l = static_cast<lzma2_state*>(arena_alloc(kLzma2BlockSize));
  if (l == nullptr) {
    arena_release(f);
    arena_release(d);
    return nullptr;
  }
  l->dict_size_max = dict_ceiling;
  l->dict_mode = mode;
  d->lzma2 = l;
  // Runs last, once the mode and both sub-decoder pointers are in place.
  xz_decoder_reset(*d);
  return d;
}

// Needs a fully built decoder: `d` is dereferenced without a null check.
void xz_decoder_destroy(xz_decoder* d) {
  arena_release(d->lzma2);
  arena_release(d->branch_filter);
  arena_release(d);
}

const char* xz_result_message(uint32_t result) {
  switch (result) {
    case xz_result_no_memory:
      return "XZ decompressor ran out of memory";
    case xz_result_bad_magic:
      return "Input is not in the XZ format (wrong magic bytes)";
    case xz_result_unsupported_options:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case xz_result_corrupt:
    case xz_result_no_progress:
      return "XZ-compressed data is corrupt";
    // Also reached by xz_result_stream_end, so call this for failures only.
    default:
      return "Bug in the XZ decompressor";
  }
}

}  // namespace xz

extern "C" int xz_unpack_buffer(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                uint32_t output_room, void (*error)(const char* message)) {
  using namespace xz;
  crc32_build_table();
  xz_decoder* d = xz_decoder_create(kModeSingleCall, 0);
  if (d == nullptr) {
    error(xz_result_message(xz_result_no_memory));
    return -1;
  }
  xz_io_buffers b{input, 0, input_size, output, 0, output_room};
  uint32_t r = xz_decode_stream(*d, b);
  // Released before any message is reported, because `error` may not return.
  xz_decoder_destroy(d);
  // The room is the unpacked size the payload records: a stream that
  // unpacks to fewer bytes does not hold the kernel that was announced.
  if (r == xz_result_stream_end && b.output_pos != output_room) r = xz_result_corrupt;
  // With a room of 100, a stream ending at 90 arrives here as corrupt.
  if (r == xz_result_stream_end) return 0;
  error(xz_result_message(r));
  return -1;
}
