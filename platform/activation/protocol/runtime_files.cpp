/*
 * Locates the activation service's runtime files and provides the small file operations they need.
 * ServiceRuntimeFiles only composes paths inside the private socket directory; it opens none of
 * the files. ReadSmallFile separates a missing file from an unreadable one, and
 * WritePrivateFileAtomically replaces a file in one step. ProcessStartTime builds on ReadSmallFile
 * to read a process's entry in /proc.
 */
#include "platform/activation/protocol/runtime_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rpc/socket_directory.h"

namespace activation::protocol {

Result<RuntimeFiles> ServiceRuntimeFiles() {
  Result<std::string> dir = rpc::PrivateSocketDirectory();
  if (!dir) return dir.error();
  RuntimeFiles files;
  files.directory = dir.value();
  files.reference = files.directory + "/activation.ref";
  files.runLock = files.directory + "/activation.lock";
  files.startLock = files.directory + "/activation.start.lock";
  files.clients = files.directory + "/activation.clients";
  return files;
}

Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is a normal answer, given as a successful empty optional; other open failures are
    // errors.
    if (errno == ENOENT) return std::optional<std::string>();
    return MakeError(E_ACCESSDENIED, "cannot open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reads until end of file instead of asking for the size first, because files under /proc
    // report a size of zero.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      return MakeError(E_ACCESSDENIED, "cannot read " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held. A file of exactly
    // maxBytes is accepted.
    if (text.size() > maxBytes) {
      ::close(fd);
      return MakeError(E_INVALIDARG, path + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Result<void> WritePrivateFileAtomically(const std::string& path, const std::string& content) {
  // Being in the same directory keeps the temporary file on the same filesystem, which rename
  // needs. mkostemp fills in the X characters in place, giving each writer its own file.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return MakeError(E_ACCESSDENIED, "cannot create a file beside " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return MakeError(E_ACCESSDENIED, "cannot write " + temp + ": " + std::strerror(error));
    }
    // write may accept only part of the data; the next round continues from this offset.
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return MakeError(E_ACCESSDENIED, "cannot replace " + path + ": " + std::strerror(error));
  }
  return {};
}

std::optional<unsigned long long> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  Result<std::optional<std::string>> stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat || !stat.value()) return std::nullopt;
  const std::string& text = *stat.value();
  // The command name is in parentheses and may hold blanks; the fields after it are plain.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Stands on the blank before field 3. Each round moves to the blank before the next field, so
  // the 19 rounds for fields 3 to 21 end just before field 22.
  size_t pos = close + 1;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str() + pos + 1, &end, 10);
  // No digits were consumed, so the field is not a number.
  if (end == text.c_str() + pos + 1) return std::nullopt;
  return value;
}

}  // namespace activation::protocol
