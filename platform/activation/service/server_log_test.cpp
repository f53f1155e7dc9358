// The launched servers' logs: where they live, their rotation at the bound, and the last line a
// server wrote.
#include "platform/activation/service/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace activation::service {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes through the descriptor, as a launched server does, so the tests depend on its append mode
// and not on a fresh open by path.
void Append(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real directory
    // name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "server-log-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    // The environment belongs to the whole test process. An unset variable is saved as nullopt,
    // apart from an empty one, so that TearDown can unset it again.
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ServerLogTest, OneLogPerProgramUnderTheStateHomeElseUnderHome) {
  // Only the file name of the program counts; its directory does not appear in the log's path.
  EXPECT_EQ(ServerLogPath("/opt/vantoro/bin/vantoro"), root_ + "/state/vantoro/vantoro.log");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(ServerLogPath("/opt/vantoro/bin/oskarn"), root_ + "/home/.local/state/vantoro/oskarn.log")
      << "a relative XDG_STATE_HOME is ignored";
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(ServerLogPath("/opt/vantoro/bin/oskarn"), root_ + "/home/.local/state/vantoro/oskarn.log");
}

TEST_F(ServerLogTest, ALogPastItsBoundIsRotatedToDotOneAndItsWritersGoOnInTheEmptiedFile) {
  const std::string path = ServerLogPath("/bin/server");
  Result<int> first = OpenServerLog(path, 64);
  ASSERT_TRUE(first.ok()) << first.error().message;
  Append(first.value(), std::string(100, 'a') + "\n");
  // A second launch finds the log past its bound.
  Result<int> second = OpenServerLog(path, 64);
  ASSERT_TRUE(second.ok());
  // The log held 101 bytes, 100 letters and a newline. The newest 64 are 63 letters and the
  // newline.
  EXPECT_EQ(Read(path + ".1"), std::string(63, 'a') + "\n") << "only the newest bound's worth is kept";
  EXPECT_EQ(Read(path), "");
  // The first server still writes through its own descriptor, now at the start of the new log.
  Append(first.value(), "still here\n");
  // Both descriptors append, so each write lands at the end of the file at that moment and neither
  // overwrites the other.
  Append(second.value(), "second\n");
  EXPECT_EQ(Read(path), "still here\nsecond\n");
  // The two lines make 18 bytes, well under the bound of 64.
  EXPECT_FALSE(RotateServerLogIfFull(path, 64)) << "below the bound nothing moves";
  ::close(first.value());
  ::close(second.value());
}

TEST_F(ServerLogTest, TheLastLineIsTheServersOwnBehindItsStart) {
  const std::string path = ServerLogPath("/bin/server");
  Result<int> log = OpenServerLog(path);
  ASSERT_TRUE(log.ok());
  Append(log.value(), "an earlier server's words\n");
  // Taken before the new server writes anything, this offset equals the file size, so the first
  // lookup has nothing to read and the earlier server's line stays out.
  off_t from = ::lseek(log.value(), 0, SEEK_END);
  EXPECT_EQ(LastServerLine(path, from), "") << "nothing of this server yet";
  WriteServiceLine(log.value(), "starting /bin/server -Embedding");
  // The text ends with an empty line and a service line follows it. The backward search has to
  // pass both, and it stops at the last line with text, not at the first line of the error.
  Append(log.value(), "Application Error: Exception EDatabaseError in module Server.\nThe reason.\n\n");
  WriteServiceLine(log.value(), "process 12 ended (exit code 1)");
  EXPECT_EQ(LastServerLine(path, from), "The reason.");
  ::close(log.value());
}

}  // namespace
}  // namespace activation::service
