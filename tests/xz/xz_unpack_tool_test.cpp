// The host driver <build dir>/tools/xz-unpack: exit status, output file and
// the default room from `xz --robot --list`.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/xz/xz_stream_builder.h"
#include "tests/xz/xz_test_support.h"

namespace xz_test {
namespace {

struct ToolRun {
  int exit_code = -1;
  bool signalled = false;
  std::string stdout_text;
  bool output_written = false;
  long max_rss_kib = 0;
  Bytes output;
};

// `limit` goes before the command (for instance a ulimit).  Runs the tool
// through the shell, which execs it, so that the child's resource usage is
// the tool's (from the fork on).
ToolRun run_tool(const Bytes& input, const std::string& room = "", const std::string& limit = "") {
  const std::string base = testing::TempDir() + "xz_unpack_tool_" + std::to_string(getpid());
  const std::string in = base + ".xz", out = base + ".out", log = base + ".log";
  FILE* f = fopen(in.c_str(), "wb");
  if (!input.empty()) fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  const std::string cmd = limit + "exec " + std::string(XZ_UNPACK_TOOL) + " '" + in + "' '" +
                          out + "' " + room + " > '" + log + "' 2>&1";
  int status = -1;
  struct rusage usage {};
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) wait4(pid, &status, 0, &usage);
  ToolRun r;
  r.max_rss_kib = usage.ru_maxrss;
  r.signalled = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 128);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  const Bytes text = read_file(log);
  r.stdout_text.assign(text.begin(), text.end());
  if (FILE* o = fopen(out.c_str(), "rb")) {
    fclose(o);
    r.output_written = true;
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

TEST(XzUnpackTool, RoomIsDecimalOrHexadecimal) {
  const Bytes data = text_data(25, 86);
  const Bytes stream = xz_compress("--check=crc32", data);
  struct Case {
    const char* room;  // as the shell passes it
    int exit_code;
  };
  const Case cases[] = {
      {"25", 0}, {"025", 0}, {"0x19", 0}, {"0X19", 0}, {"0x0019", 0},
      {"21", 1},  // what "025" would be in octal
      {"''", 2}, {"' 25'", 2}, {"'25 '", 2}, {"+25", 2}, {"-25", 2}, {"0x", 2}, {"0x1g", 2},
      {"25k", 2}, {"1e3", 2}, {"0b11001", 2},
      {"18446744073709551641", 2},  // 2^64 + 25: overflows 64 bits
      {"4294967296", 2},            // does not fit in 32 bits
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(stream, c.room);
    EXPECT_FALSE(r.signalled) << c.room;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.room << ": " << r.stdout_text;
    if (c.exit_code == 0) EXPECT_TRUE(r.output == data) << c.room;
  }
}

// The largest room of the caller's (4 GiB - 1) or of a stream's Index costs
// no memory the decoder does not write, and under a limit on memory the
// tool answers with an exit code, not a signal.
TEST(XzUnpackTool, HugeRoomTakesNoMemoryItDoesNotWrite) {
  const Bytes data = text_data(80, 87);
  const Bytes stream = xz_compress("--check=crc32", data);
  // A block of 80 stored bytes whose Index claims 4 GiB.
  Bytes claims = stream_header();
  const Bytes header = lzma2_block_header();
  const Bytes block = lzma2_uncompressed(data);
  claims.insert(claims.end(), header.begin(), header.end());
  claims.insert(claims.end(), block.begin(), block.end());
  while (claims.size() % 4 != 0) claims.push_back(0x00);
  append_le32(claims, crc32_of(data));
  const Bytes tail = index_and_footer({{header.size() + block.size() + 4, 1ull << 32}});
  claims.insert(claims.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    Bytes input;
    std::string room;
  };
  const Case cases[] = {
      {"room 4294967295", stream, "4294967295"},
      {"room 0xffffffff", stream, "0xffffffff"},
      {"Index claims 4 GiB", claims, ""},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.input, c.room);
    EXPECT_FALSE(r.signalled) << c.name;
    EXPECT_GE(r.exit_code, 1) << c.name << ": " << r.stdout_text;
    EXPECT_LE(r.exit_code, 2) << c.name << ": " << r.stdout_text;
    // Far below the 4 GiB a committed room would take (the figure also
    // counts what the forked test process held).
    EXPECT_LT(r.max_rss_kib, 512 * 1024) << c.name;
    // Under 256 MiB of address space the room cannot even be mapped.
    const ToolRun limited = run_tool(c.input, c.room, "ulimit -v 262144; ");
    EXPECT_FALSE(limited.signalled) << c.name;
    EXPECT_EQ(limited.exit_code, 2) << c.name << ": " << limited.stdout_text;
  }
}

TEST(XzUnpackTool, EmptyInputAndEmptyOutput) {
  // An empty file: xz cannot list it, and with a room the decoder finds it
  // cut short.
  EXPECT_EQ(run_tool(Bytes{}).exit_code, 2);
  const ToolRun empty_in = run_tool(Bytes{}, "0");
  EXPECT_EQ(empty_in.exit_code, 1);
  EXPECT_EQ(empty_in.stdout_text, "result -1: XZ-compressed data is corrupt\n");
  // A stream of nothing into a room of nothing: success and an empty file.
  for (const char* room : {"0", ""}) {
    const ToolRun r = run_tool(make_stream({}), room);
    EXPECT_EQ(r.exit_code, 0) << room << ": " << r.stdout_text;
    EXPECT_EQ(r.stdout_text, "result 0\n") << room;
    EXPECT_TRUE(r.output_written) << room;
    EXPECT_TRUE(r.output.empty()) << room;
  }
}

}  // namespace
}  // namespace xz_test
