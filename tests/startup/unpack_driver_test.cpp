// The unpack driver over a real payload: its texts, its globals, the kernel
// it writes, and the halt it ends in when the payload is bad.  One payload
// is linked into each test program (PAYLOAD_FILE, EXPECT_MESSAGE).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/startup/halt_capture.h"
#include "startup/startup.h"

// The payload as the image's link lays it out: payload_start to payload_end.
asm(".section .rodata\n"
    ".global payload_start\n"
    "payload_start:\n"
    ".incbin \"" PAYLOAD_FILE "\"\n"
    ".global payload_end\n"
    "payload_end:\n"
    ".text\n");

namespace {

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(UnpackDriver, RunsTheDecoderOnceIntoTheDestination) {
  const std::vector<uint8_t> kernel = read_file(KERNEL_FILE);
  ASSERT_FALSE(kernel.empty());
  // Room for exactly the kernel plus a guard tail that must stay untouched.
  std::vector<uint8_t> memory(kernel.size() + 64, 0xa5);
  std::vector<uint8_t> arena(ARENA_SIZE);
  const auto arena_begin = reinterpret_cast<uintptr_t>(arena.data());
  const auto dest = reinterpret_cast<uintptr_t>(memory.data());
  HaltCapture capture;
  arena_next = 0;
  arena_live_count = 0;

#if defined(EXPECT_MESSAGE)
  EXPECT_THROW(unpack_kernel_image(dest, arena_begin, arena_begin + ARENA_SIZE, 0x183),
               HaltCaught);
  const std::vector<std::string> expected = {"Uncompressing Talvo...", "\n\n", EXPECT_MESSAGE,
                                             "\n\n -- System halted"};
  EXPECT_EQ(capture.writes(), expected);
#else
  unpack_kernel_image(dest, arena_begin, arena_begin + ARENA_SIZE, 0x183);
  const std::vector<std::string> expected = {"Uncompressing Talvo...",
                                             " done, booting the kernel.\n"};
  EXPECT_EQ(capture.writes(), expected);
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), memory.begin()));
#endif
  for (size_t i = kernel.size(); i < memory.size(); ++i)
    ASSERT_EQ(memory[i], 0xa5) << "written past the kernel's room at +" << i;
  EXPECT_EQ(unpack_destination, dest);
  EXPECT_EQ(boot_machine_id, 0x183u);
  EXPECT_EQ(arena_start, arena_begin);
  EXPECT_EQ(arena_end, arena_begin + ARENA_SIZE);
  EXPECT_EQ(arena_live_count, 0) << "the decoder gives its blocks back";
}

}  // namespace
