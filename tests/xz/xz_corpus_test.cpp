// The peer suite of .xz files: every file, its expected result and why.
// Files after whose first stream only padding, a second stream or other
// data follows are judged by the rule that the decoder stops at the end of
// the first stream and never reads what follows it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/xz/xz_test_support.h"
#include "xz/decoder.h"

namespace xz_test {
namespace {

using xz::xz_result;
using xz::xz_result_bad_magic;
using xz::xz_result_corrupt;
using xz::xz_result_stream_end;
using xz::xz_result_unsupported_options;

// What the decoder must return for one corpus file. The verdict is about this decoder, not about
// the file's validity: a good- file can be refused and a bad- file can succeed.
struct CorpusCase {
  // Compared directly with the return value of decode_stream; it also picks which branch of
  // EveryFileGetsItsExpectedResult checks the unpack call.
  xz_result result;
  // Shown only in the trace of a failing check, so no test depends on its wording.
  const char* why;
};

// Keyed by bare file name, without the directory. The prefix of a name does not settle its result:
// good-1-check-crc64.xz expects unsupported_options, while bad-0pad-empty.xz expects stream_end.
// When a file has several faults, the row names the one that the decoder meets first. A name
// entered twice would silently keep a single row, since a map holds one value per key.
const std::map<std::string, CorpusCase> kCorpus = {
    // Valid files.
    {"good-0-empty.xz", {xz_result_stream_end, "empty stream: no blocks, empty Index"}},
    {"good-0cat-empty.xz", {xz_result_stream_end, "first of two empty streams; the second is never read"}},
    {"good-0catpad-empty.xz", {xz_result_stream_end, "first empty stream; padding and the second stream are never read"}},
    {"good-0pad-empty.xz", {xz_result_stream_end, "empty stream; the Stream Padding after it is never read"}},
    {"good-1-block_header-1.xz", {xz_result_stream_end, "Block Header with both sizes"}},
    {"good-1-block_header-2.xz", {xz_result_stream_end, "Block Header with Compressed Size only"}},
    {"good-1-block_header-3.xz", {xz_result_stream_end, "Block Header with Uncompressed Size only"}},
    {"good-1-check-crc32.xz", {xz_result_stream_end, "CRC32 check"}},
    {"good-1-check-none.xz", {xz_result_stream_end, "no check"}},
    {"good-1-lzma2-1.xz", {xz_result_stream_end, "LZMA2 with several chunk kinds"}},
    {"good-1-lzma2-2.xz", {xz_result_stream_end, "LZMA2 with state resets"}},
    {"good-1-lzma2-3.xz", {xz_result_stream_end, "LZMA2 with uncompressed chunks"}},
    {"good-1-lzma2-5.xz", {xz_result_stream_end, "LZMA2 data that is only the end marker"}},
    {"good-2-lzma2.xz", {xz_result_stream_end, "two blocks"}},
    {"good-1-check-crc64.xz", {xz_result_unsupported_options, "CRC64 check type"}},
    {"good-1-check-sha256.xz", {xz_result_unsupported_options, "SHA-256 check type"}},
    {"good-1-lzma2-4.xz", {xz_result_unsupported_options, "CRC64 check type (refused before its LZMA2 data)"}},
    {"good-1-3delta-lzma2.xz", {xz_result_unsupported_options, "four filters (Block Flags bit 1)"}},
    {"good-1-arm64-lzma2-1.xz", {xz_result_unsupported_options, "ARM64 filter (ID 0x0A)"}},
    {"good-1-arm64-lzma2-2.xz", {xz_result_unsupported_options, "ARM64 filter with a start offset"}},
    {"good-1-delta-lzma2.tiff.xz", {xz_result_unsupported_options, "Delta filter (ID 0x03)"}},
    {"good-1-empty-bcj-lzma2.xz", {xz_result_unsupported_options, "x86 BCJ filter (ID 0x04)"}},
    // Broken files.
    {"bad-0-backward_size.xz", {xz_result_corrupt, "Backward Size does not match the Index"}},
    {"bad-0-empty-truncated.xz", {xz_result_corrupt, "input ends inside the Stream Footer"}},
    {"bad-0-footer_magic.xz", {xz_result_corrupt, "Footer Magic Bytes are wrong"}},
    {"bad-0-header_magic.xz", {xz_result_bad_magic, "Header Magic Bytes are wrong"}},
    {"bad-0-index-1.xz", {xz_result_corrupt, "malformed Index"}},
    {"bad-0-nonempty_index.xz", {xz_result_corrupt, "Index has a record but no block was seen"}},
    {"bad-0cat-alone.xz", {xz_result_stream_end, "fault only after the first stream (.lzma data follows it)"}},
    {"bad-0cat-header_magic.xz", {xz_result_stream_end, "fault only in the second stream's magic"}},
    {"bad-0catpad-empty.xz", {xz_result_stream_end, "fault only in the Stream Padding after the first stream"}},
    {"bad-0pad-empty.xz", {xz_result_stream_end, "fault only in the Stream Padding (not a multiple of 4)"}},
    {"bad-1-block_header-1.xz", {xz_result_corrupt, "8-byte Block Header leaves no room for the dictionary byte"}},
    {"bad-1-block_header-2.xz", {xz_result_corrupt, "the sizes leave no room for LZMA2's filter flags"}},
    {"bad-1-block_header-3.xz", {xz_result_corrupt, "Block Header CRC32 does not match"}},
    {"bad-1-block_header-4.xz", {xz_result_corrupt, "block data differs from the Compressed Size declared"}},
    {"bad-1-block_header-5.xz", {xz_result_corrupt, "block data differs from the Uncompressed Size declared"}},
    {"bad-1-block_header-6.xz", {xz_result_corrupt, "Index disagrees with the block's header sizes"}},
    {"bad-1-check-crc32.xz", {xz_result_corrupt, "CRC32 Check does not match"}},
    {"bad-1-check-crc32-2.xz", {xz_result_corrupt, "CRC32 Check does not match"}},
    {"bad-1-check-crc64.xz", {xz_result_unsupported_options, "CRC64 check type is refused before its value"}},
    {"bad-1-check-sha256.xz", {xz_result_unsupported_options, "SHA-256 check type is refused before its value"}},
    {"bad-1-index-huge-uncomp.xz", {xz_result_corrupt, "Index Uncompressed Size differs from the block's"}},
    {"bad-1-lzma2-1.xz", {xz_result_corrupt, "first chunk does not restart the dictionary"}},
    {"bad-1-lzma2-2.xz", {xz_result_corrupt, "bad LZMA data"}},
    {"bad-1-lzma2-3.xz", {xz_result_corrupt, "bad LZMA2 properties byte"}},
    {"bad-1-lzma2-4.xz", {xz_result_corrupt, "LZMA chunk without state reset after an uncompressed chunk with restart"}},
    {"bad-1-lzma2-5.xz", {xz_result_corrupt, "LZMA chunk without properties after a dictionary restart"}},
    {"bad-1-lzma2-6.xz", {xz_result_corrupt, "invalid LZMA2 control byte"}},
    {"bad-1-lzma2-7.xz", {xz_result_unsupported_options, "CRC64 check type, refused before its LZMA2 fault"}},
    {"bad-1-lzma2-8.xz", {xz_result_unsupported_options, "CRC64 check type, refused before its LZMA2 fault"}},
    {"bad-1-lzma2-9.xz", {xz_result_corrupt, "chunks produce more than the declared Uncompressed Size"}},
    {"bad-1-lzma2-10.xz", {xz_result_corrupt, "uncompressed chunk runs past the declared Compressed Size"}},
    {"bad-1-lzma2-11.xz", {xz_result_corrupt, "the end marker lies beyond the declared Compressed Size"}},
    {"bad-1-stream_flags-1.xz", {xz_result_corrupt, "footer Stream Flags differ from the header's"}},
    {"bad-1-stream_flags-2.xz", {xz_result_corrupt, "Stream Header CRC32 does not match"}},
    {"bad-1-stream_flags-3.xz", {xz_result_corrupt, "footer Stream Flags differ from the header's"}},
    {"bad-1-vli-1.xz", {xz_result_corrupt, "size integer in the Block Header is not in its shortest form"}},
    {"bad-1-vli-2.xz", {xz_result_corrupt, "size integer in the Block Header runs too long"}},
    {"bad-2-compressed_data_padding.xz", {xz_result_corrupt, "Block Padding is not zero"}},
    {"bad-2-index-1.xz", {xz_result_corrupt, "Index records differ from the blocks"}},
    {"bad-2-index-2.xz", {xz_result_corrupt, "Index records differ from the blocks"}},
    {"bad-2-index-3.xz", {xz_result_corrupt, "Index records differ from the blocks"}},
    {"bad-2-index-4.xz", {xz_result_corrupt, "Index CRC32 does not match"}},
    {"bad-2-index-5.xz", {xz_result_corrupt, "Index Padding is not zero, or its records differ"}},
    {"bad-3-index-uncomp-overflow.xz", {xz_result_corrupt, "Index sizes overflow and differ from the blocks"}},
    // Headers that no version of the format defines.
    {"unsupported-block_header.xz", {xz_result_unsupported_options, "reserved Block Flags bit"}},
    {"unsupported-check.xz", {xz_result_unsupported_options, "reserved check type"}},
    {"unsupported-filter_flags-1.xz", {xz_result_unsupported_options, "unknown filter ID"}},
    {"unsupported-filter_flags-2.xz", {xz_result_unsupported_options, "unknown filter ID"}},
    {"unsupported-filter_flags-3.xz", {xz_result_unsupported_options, "unknown filter ID"}},
};

// Returns the names that readdir finds ending in ".xz", without their directory so that they can
// be matched against the keys of kCorpus. The set gives them a sorted order, which readdir does
// not promise.
std::set<std::string> corpus_files() {
  std::set<std::string> names;
  DIR* dir = opendir(corpus_dir().c_str());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a set. The failure is recorded here, and the early return
  // below then keeps a null handle away from readdir.
  EXPECT_NE(dir, nullptr) << corpus_dir();
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    // Copied at once, because a later readdir call may overwrite the entry.
    const std::string name = e->d_name;
    // The size test must come first: for a two-character name such as "..", size() - 3 would wrap
    // to a huge position and compare would throw. For "a.xz" the size is 4 and the comparison
    // starts at index 1. A file called just ".xz" is left out.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".xz") == 0) names.insert(name);
  }
  closedir(dir);
  return names;
}

// Keeps the directory and the table equal in both directions. A new corpus file without a row
// fails here, and so does a row whose file has gone; the other test walks only the table and would
// not notice an extra file.
TEST(XzCorpus, EveryFileIsInTheTable) {
  const std::set<std::string> files = corpus_files();
  // With an empty set the next loop would have nothing to check and would pass.
  EXPECT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_TRUE(kCorpus.count(f)) << f << " has no expected result";
  for (const auto& [name, c] : kCorpus) EXPECT_TRUE(files.count(name)) << name << " is missing";
}

// Runs each file twice: through decode_stream for the exact result code, then through
// unpack_guarded for the return value and message that its caller sees. The checks are non-fatal,
// so one failing file does not hide the ones after it.
TEST(XzCorpus, EveryFileGetsItsExpectedResult) {
  // 1 MiB. It must be no smaller than the largest unpacked file in the corpus, because too little
  // room is reported as corrupt data and would look like a damaged file.
  constexpr uint32_t kLargeRoom = 1 << 20;
  for (const auto& [name, c] : kCorpus) {
    SCOPED_TRACE(name + ": " + c.why);
    const std::string path = corpus_dir() + "/" + name;
    const Bytes stream = read_file(path);
    // A new arena for each file, declared outside the inner block so that the check at the end of
    // the loop covers both decodes.
    TestArena arena;
    {
      // The whole file is passed, including whatever follows the first stream;
      // bad-0cat-header_magic.xz must still give stream_end although its second magic is wrong.
      GuardedBuffer in(stream);
      GuardedBuffer out(kLargeRoom);
      // Spare room is no error at this level, so one large size serves every file.
      EXPECT_EQ(decode_stream(in.data(), static_cast<uint32_t>(stream.size()), out.data(), kLargeRoom),
                c.result);
    }
    if (c.result == xz_result_stream_end) {
      // Only the first stream is decoded; for the "bad" files the whole
      // file is not valid for xz, and their first stream is empty.
      const Bytes expected = name.rfind("good-", 0) == 0 ? run_xz("-dc -T1", stream) : Bytes();
      Bytes out;
      // The room must be the exact unpacked size, since unpacking fails when the stream yields
      // less than the room announced. For the empty streams that means a room of 0.
      const UnpackResult r = unpack_guarded(stream, static_cast<uint32_t>(expected.size()), &out);
      EXPECT_EQ(r.ret, 0) << r.message;
      EXPECT_TRUE(out == expected);
    } else {
      const UnpackResult r = unpack_guarded(stream, kLargeRoom);
      // Each kind of failure gives the same -1, so only the message tells bad magic, corrupt data
      // and unsupported options apart.
      EXPECT_EQ(r.ret, -1);
      // A failure must be reported exactly once, not again at each level it passes through.
      EXPECT_EQ(r.messages, 1);
      // Ties the text to the same result code that decode_stream had to return above.
      EXPECT_EQ(r.message, xz::xz_result_message(c.result));
    }
    // Holds after success and failure alike, so an early exit on a damaged file must leave the
    // arena as empty as a full decode does.
    EXPECT_TRUE(arena.empty());
  }
}

}  // namespace
}  // namespace xz_test
