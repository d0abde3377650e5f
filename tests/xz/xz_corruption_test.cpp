// Damaged input and too little room.  Every input lies right before an
// inaccessible page and every output ends at one, so a read past the input
// or a write past the room faults the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/xz/xz_test_support.h"

namespace xz_test {
namespace {

constexpr const char* kCorrupt = "XZ-compressed data is corrupt";

struct StreamCase {
  const char* name;
  Bytes data;
  Bytes stream;
};

std::vector<StreamCase> small_streams() {
  std::vector<StreamCase> cases;
  auto add = [&](const char* name, Bytes data, const std::string& args) {
    Bytes stream = xz_compress(args, data);
    cases.push_back({name, std::move(data), std::move(stream)});
  };
  add("text", text_data(600, 5), "--check=crc32 --lzma2=preset=6");
  add("arm", arm_code_data(400, 6), "--check=crc32 --arm --lzma2=lc=2,lp=2,pb=2");
  // Incompressible: one uncompressed chunk.
  add("random", random_data(120, 7), "--check=crc32");
  // Two blocks with sizes in their headers.
  add("two-blocks", text_data(700, 8), "-T2 --check=crc32 --block-size=400");
  return cases;
}

// Mixed text, code and noise: LZMA and uncompressed chunks, several blocks.
StreamCase medium_stream(const char* name, const std::string& args) {
  Bytes data = text_data(1500, 11);
  const Bytes r = random_data(300, 12);
  const Bytes a = arm_code_data(1200, 13);
  data.insert(data.end(), r.begin(), r.end());
  data.insert(data.end(), a.begin(), a.end());
  Bytes stream = xz_compress(args, data);
  return {name, std::move(data), std::move(stream)};
}

TEST(XzCorruption, EveryProperPrefixFails) {
  std::vector<StreamCase> cases = small_streams();
  cases.push_back(medium_stream("medium-arm", "--check=crc32 --arm --lzma2"));
  cases.push_back(medium_stream("medium-none", "-T2 --check=none --block-size=1000"));
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n < c.stream.size(); ++n) {
      TestArena arena;
      const Bytes prefix(c.stream.begin(), c.stream.begin() + n);
      const UnpackResult r = unpack_guarded(prefix, static_cast<uint32_t>(c.data.size()));
      ASSERT_EQ(r.ret, -1) << "prefix of " << n << " bytes";
      ASSERT_EQ(r.message, kCorrupt) << "prefix of " << n << " bytes";
      ASSERT_TRUE(arena.empty());
    }
  }
}

// The decoder ignores one kind of byte: the first of the five bytes that
// initialise the range decoder of every LZMA chunk, which is shifted out of
// the 32-bit code before it can matter.  Every other byte is covered by a
// CRC32, compared with a fixed value, or decoded into output that the
// block's CRC32 then checks.
TEST(XzCorruption, EverySingleByteChangeFailsExceptIgnoredBytes) {
  for (const StreamCase& c : small_streams()) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> ignored = ignored_init_bytes(c.stream);
    ASSERT_EQ(ignored.empty(), std::string(c.name) == "random");
    const uint32_t room = static_cast<uint32_t>(c.data.size());
    GuardedBuffer in(c.stream);
    GuardedBuffer out(room);
    TestArena arena;
    for (size_t pos = 0; pos < c.stream.size(); ++pos) {
      const bool is_ignored = std::find(ignored.begin(), ignored.end(), pos) != ignored.end();
      for (int v = 0; v < 256; ++v) {
        if (v == c.stream[pos]) continue;
        in.data()[pos] = static_cast<uint8_t>(v);
        const UnpackResult r = unpack(in.data(), static_cast<uint32_t>(c.stream.size()), out.data(), room);
        if (is_ignored) {
          ASSERT_EQ(r.ret, 0) << "byte " << pos << " := " << v;
          ASSERT_TRUE(std::equal(c.data.begin(), c.data.end(), out.data()));
        } else {
          ASSERT_EQ(r.ret, -1) << "byte " << pos << " := " << v;
        }
        ASSERT_TRUE(arena.empty());
      }
      in.data()[pos] = c.stream[pos];
    }
  }
}

TEST(XzCorruption, EveryRoomBelowTheUnpackedSizeFails) {
  std::vector<StreamCase> cases = small_streams();
  cases.push_back(medium_stream("medium-arm", "--check=crc32 --arm --lzma2"));
  cases.push_back(medium_stream("medium-blocks", "-T2 --check=crc32 --block-size=1000"));
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t room = 0; room < c.data.size(); ++room) {
      TestArena arena;
      Bytes out;
      const UnpackResult r = unpack_guarded(c.stream, room, &out);
      ASSERT_EQ(r.ret, -1) << "room " << room;
      ASSERT_EQ(r.message, kCorrupt) << "room " << room;
      ASSERT_TRUE(arena.empty());
    }
  }
}

TEST(XzCorruption, LargeStreamFailsAtSampledRooms) {
  Bytes data = arm_code_data(150000, 21);
  const Bytes r = random_data(70000, 22);
  data.insert(data.begin() + 50000, r.begin(), r.end());
  const Bytes stream = xz_compress("--check=crc32 --arm --lzma2=preset=6", data);
  for (uint32_t room = 0; room < data.size(); room += room < 64 ? 1 : 4999) {
    TestArena arena;
    const UnpackResult res = unpack_guarded(stream, room);
    ASSERT_EQ(res.ret, -1) << "room " << room;
    ASSERT_EQ(res.message, kCorrupt);
    ASSERT_TRUE(arena.empty());
  }
  TestArena arena;
  EXPECT_EQ(unpack_guarded(stream, static_cast<uint32_t>(data.size()) - 1).message, kCorrupt);
}

// A stream that unpacks to fewer bytes than the room announced does not
// hold the kernel that the payload's size promised.
TEST(XzCorruption, RoomBeyondTheUnpackedSizeFails) {
  const Bytes data = text_data(5000, 31);
  const Bytes stream = xz_compress("--check=crc32", data);
  for (uint32_t extra : {1u, 3u, 4096u}) {
    TestArena arena;
    Bytes out;
    const UnpackResult r = unpack_guarded(stream, static_cast<uint32_t>(data.size()) + extra, &out);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.message, kCorrupt);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(arena.empty());
  }
}

// The payload's size word follows the stream; the decoder stops at the
// Stream Footer.  Here the trailing bytes lie on the inaccessible page, so
// reading them would fault.
TEST(XzCorruption, BytesAfterTheStreamAreNeverRead) {
  for (const StreamCase& c : small_streams()) {
    SCOPED_TRACE(c.name);
    TestArena arena;
    GuardedBuffer in(c.stream);
    GuardedBuffer out(c.data.size());
    const UnpackResult r = unpack(in.data(), static_cast<uint32_t>(c.stream.size() + 4), out.data(),
                                  static_cast<uint32_t>(c.data.size()));
    EXPECT_EQ(r.ret, 0) << r.message;
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.data()));
  }
}

}  // namespace
}  // namespace xz_test
