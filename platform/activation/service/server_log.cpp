/*
 * Works out where a program's log lives, opens it for appending and finds the last line the
 * program itself wrote. OpenServerLog makes the directory, rotates a full log and then opens it;
 * writes do not check the size, so a log can pass the bound between openings. WriteServiceLine and
 * LastServerLine depend on the same mark: one puts it into its lines, the other skips lines that
 * contain it.
 */
#include "platform/activation/service/server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/settings/xdg.h"

namespace activation::service {

namespace {

constexpr const char* kServiceMark = " vantoro-activation: ";
constexpr off_t kTailBytes = 4096;

// One write may take only part of the data, so the loop continues behind what was taken. An
// interrupted call is repeated; a result of zero counts as failure, or the loop might never end.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads [from, from + size) of fd; fewer bytes when the file is shorter.
std::string ReadRange(int fd, off_t from, off_t size) {
  // The buffer starts at full size and is cut to what arrived, so an early end of file or a read
  // error gives a shorter string. pread leaves the descriptor's offset alone.
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

std::string ServerLogDirectory() {
  std::optional<std::string> state = settings::XdgDirectory(settings::XdgBase::kState);
  if (!state) return {};
  return (*state == "/" ? std::string() : *state) + "/vantoro";
}

std::string ServerLogPath(const std::string& program) {
  std::string directory = ServerLogDirectory();
  std::string name = std::filesystem::path(program).filename().string();
  // A path ending in a slash has no file name and gives "", which OpenServerLog turns into an
  // error.
  if (directory.empty() || name.empty()) return {};
  return directory + "/" + name + ".log";
}

bool RotateServerLogIfFull(const std::string& path, off_t limit) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool rotated = false;
  if (::fstat(fd, &st) == 0 && st.st_size > limit) {
    // Only the newest part of a log that ran far past the bound is kept.
    off_t keep = std::min<off_t>(st.st_size, limit);
    std::string content = ReadRange(fd, st.st_size - keep, keep);
    const std::string older = path + ".1";
    // The copy is finished under a temporary name and then renamed, so a failed write leaves the
    // older log as it was. The current log is emptied only after the rename has succeeded.
    const std::string temporary = older + ".tmp";
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      bool written = WriteAll(out, content.data(), content.size());
      ::close(out);
      if (written && ::rename(temporary.c_str(), older.c_str()) == 0) {
        // The servers write through descriptors opened for appending: they go on at the new end.
        rotated = ::ftruncate(fd, 0) == 0;
      } else {
        ::unlink(temporary.c_str());
      }
    }
  }
  ::close(fd);
  return rotated;
}

Result<int> OpenServerLog(const std::string& path, off_t limit) {
  if (path.empty()) return MakeError(E_FAIL, "no directory for the server logs: set XDG_STATE_HOME or HOME");
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return MakeError(E_FAIL, "cannot make " + directory.string() + ": " + ec.message());
  ::chmod(directory.c_str(), 0700);
  // The result does not matter here: without a rotation the log is still opened and appended to.
  RotateServerLogIfFull(path, limit);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError(E_FAIL, "cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

void WriteServiceLine(int fd, const std::string& text) {
  char stamp[32] = "";
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local)) ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + kServiceMark + text + "\n";
  (void)WriteAll(fd, line.data(), line.size());
}

std::string LastServerLine(const std::string& path, off_t from) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && st.st_size > from) {
    // With from 2000 and a file of 10000 bytes, reading starts at 5904, the larger of 2000 and
    // 10000 - 4096.
    off_t start = std::max(from, st.st_size - kTailBytes);
    tail = ReadRange(fd, start, st.st_size - start);
  }
  ::close(fd);
  size_t end = tail.size();
  // Walks backwards line by line, with end just behind the current line. For "x\n\n" it sees two
  // empty lines and then returns "x".
  while (end > 0) {
    size_t begin = tail.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = tail.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.find(kServiceMark) == std::string::npos) return line;
    if (begin == 0) break;
    end = begin - 1;
  }
  return {};
}

}  // namespace activation::service
