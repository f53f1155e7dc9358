// Helpers for the engine's tests: a temporary directory, raw table files built byte by byte (as
// another program would have written them), and a check of a table file's header.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/dbf_format.h"
#include "platform/db/field.h"

namespace dbtest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-db-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A table file as another program may have left it.
struct RawTable {
  uint8_t version = 0x03;
  uint8_t languageDriver = 0x03;
  std::vector<dbf::Column> columns;
  std::vector<std::string> records;       // each with its flag byte, already padded
  std::optional<uint32_t> countInHeader;  // default: records.size()
  std::string tail = "\x1A";

  std::vector<uint8_t> Bytes() const {
    dbf::Header h;
    h.columns = columns;
    int offset = 1;
    for (auto& c : h.columns) {
      c.offset = offset;
      offset += c.width;
    }
    h.fixed.version = version;
    h.fixed.year = 2024;
    h.fixed.month = 5;
    h.fixed.day = 17;
    h.fixed.recordCount = countInHeader.value_or(static_cast<uint32_t>(records.size()));
    h.fixed.headerLength = static_cast<uint16_t>(32 + 32 * columns.size() + 1);
    h.fixed.recordLength = static_cast<uint16_t>(offset);
    h.fixed.languageDriver = languageDriver;
    std::vector<uint8_t> out = dbf::SerializeHeader(h);
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// Columns shaped like the parts table.
inline std::vector<dbf::Column> PartsColumns(int onHandDecimals = 0) {
  return {{"PARTNO", 'C', 12, 0, 0},
          {"DESC", 'C', 25, 0, 0},
          {"UNITPRICE", 'N', 19, 4, 0},
          {"ONHAND", 'N', 11, onHandDecimals, 0},
          {"REORDER", 'N', 11, 0, 0}};
}

inline std::vector<TFieldDef> PartsDefs() {
  return {{"PARTNO", TFieldType::ftString, 12, 0},
          {"DESC", TFieldType::ftString, 25, 0},
          {"UNITPRICE", TFieldType::ftFloat, 19, 4},
          {"ONHAND", TFieldType::ftFloat, 11, 0},
          {"REORDER", TFieldType::ftFloat, 11, 0}};
}

inline std::string Pad(std::string text, size_t width, bool right = false) {
  if (text.size() >= width) return text.substr(0, width);
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

// One record of PartsColumns(): flag, then the five values as text.
inline std::string PartsRecord(const std::string& partNo, const std::string& desc, const std::string& price,
                               const std::string& onHand, const std::string& reorder, char flag = ' ') {
  return std::string(1, flag) + Pad(partNo, 12) + Pad(desc, 25) + Pad(price, 19, true) + Pad(onHand, 11, true) +
         Pad(reorder, 11, true);
}

// Checks the header of a table written by the engine: version 0x03, counts and lengths that
// match the file, the terminator, the end marker, today's date and the code-page byte.
inline void ExpectSoundFile(const std::string& path, uint32_t records, size_t columnCount,
                            uint8_t languageDriver = 0x03) {
  auto bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), 32u) << path;
  const uint32_t count = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (static_cast<uint32_t>(bytes[7]) << 24);
  const size_t headerLength = bytes[8] | (bytes[9] << 8);
  const size_t recordLength = bytes[10] | (bytes[11] << 8);
  EXPECT_EQ(bytes[0], 0x03) << "version";
  EXPECT_EQ(count, records) << "record count";
  EXPECT_EQ(headerLength, 32 + 32 * columnCount + 1) << "header length";
  ASSERT_GE(bytes.size(), headerLength);
  EXPECT_EQ(bytes[headerLength - 1], 0x0D) << "header terminator";
  EXPECT_EQ(bytes.size(), headerLength + records * recordLength + 1) << "file size";
  EXPECT_EQ(bytes.back(), 0x1A) << "end marker";
  EXPECT_EQ(bytes[29], languageDriver) << "code-page byte";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(bytes[1], local.tm_year) << "year of last update";
  EXPECT_EQ(bytes[2], local.tm_mon + 1) << "month of last update";
  EXPECT_EQ(bytes[3], local.tm_mday) << "day of last update";
}

// Runs a program with an environment of its own (HOME and the XDG directories under home) and
// returns its exit status; its standard output goes to *out. The program is killed when it runs
// longer than timeoutSeconds.
inline int RunProcess(const std::vector<std::string>& argv, const std::string& home, std::string* out,
                      int timeoutSeconds = 60) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  std::vector<std::string> env = {"HOME=" + home,
                                  "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_DATA_HOME=" + home + "/.local/share",
                                  "XDG_RUNTIME_DIR=" + home,
                                  "PATH=/usr/bin:/bin",
                                  "LC_ALL=C.UTF-8"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string output;
  char buf[4096];
  const auto deadline = std::time(nullptr) + timeoutSeconds;
  int status = 0;
  while (std::time(nullptr) <= deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipeFds[0]);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::time(nullptr) > deadline) kill(pid, SIGKILL);
    usleep(1000);
  }
  if (out) *out = output;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dbtest
