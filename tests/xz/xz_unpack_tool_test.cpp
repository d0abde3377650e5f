// The host driver <build dir>/tools/xz-unpack: exit status, output file and
// the default room from `xz --robot --list`.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/xz/xz_test_support.h"

namespace xz_test {
namespace {

struct ToolRun {
  int exit_code = -1;
  bool signalled = false;
  std::string stdout_text;
  Bytes output;
};

ToolRun run_tool(const Bytes& input, const std::string& room = "") {
  const std::string base = testing::TempDir() + "xz_unpack_tool_" + std::to_string(getpid());
  const std::string in = base + ".xz", out = base + ".out", log = base + ".log";
  FILE* f = fopen(in.c_str(), "wb");
  if (!input.empty()) fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  const std::string cmd = std::string(XZ_UNPACK_TOOL) + " '" + in + "' '" + out + "' " + room +
                          " > '" + log + "' 2>&1";
  const int status = system(cmd.c_str());
  ToolRun r;
  r.signalled = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 128);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  const Bytes text = read_file(log);
  r.stdout_text.assign(text.begin(), text.end());
  if (FILE* o = fopen(out.c_str(), "rb")) {
    fclose(o);
    r.output = read_file(out);
  }
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(log.c_str());
  return r;
}

TEST(XzUnpackTool, DecodesWithTheRoomXzReports) {
  const Bytes data = arm_code_data(50000, 81);
  const ToolRun r = run_tool(xz_compress("--check=crc32 --arm --lzma2", data));
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text;
  EXPECT_EQ(r.stdout_text, "result 0\n");
  EXPECT_TRUE(r.output == data);
}

TEST(XzUnpackTool, ReportsDecoderErrors) {
  const Bytes data = text_data(20000, 82);
  const Bytes stream = xz_compress("--check=crc32", data);
  Bytes damaged = stream;
  damaged[damaged.size() / 2] ^= 0x20;
  struct Case {
    const char* name;
    Bytes input;
    std::string room;
    const char* message;
  };
  const Case cases[] = {
      {"room too small", stream, std::to_string(data.size() - 1), "XZ-compressed data is corrupt"},
      {"room too large", stream, std::to_string(data.size() + 1), "XZ-compressed data is corrupt"},
      {"damaged", damaged, std::to_string(data.size()), "XZ-compressed data is corrupt"},
      {"not xz", random_data(5000, 83), "4096", "Input is not in the XZ format (wrong magic bytes)"},
      {"crc64", xz_compress("--check=crc64", data), "",
       "Input was encoded with settings that are not supported by this XZ decoder"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.input, c.room);
    EXPECT_FALSE(r.signalled) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.stdout_text;
    EXPECT_EQ(r.stdout_text, std::string("result -1: ") + c.message + "\n") << c.name;
    EXPECT_TRUE(r.output.empty()) << c.name;
  }
}

TEST(XzUnpackTool, UsageErrorsAreNotDecoderErrors) {
  EXPECT_EQ(run_tool(random_data(100, 84)).exit_code, 2);  // xz cannot list it: no room
  EXPECT_EQ(run_tool(text_data(10, 85), "12x").exit_code, 2);
}

}  // namespace
}  // namespace xz_test
