/*
 * Reads and replaces whole files so that a reader finds either the old content or the new, never a
 * half-written file. A writer takes the lock, may clear away leftovers of killed writers, and then
 * replaces the file: the content goes to a temporary file beside it, is flushed, and is renamed
 * over the old one. The cleanup recognizes temporary files by name alone, so it depends on the
 * lock to spare those of a live writer. Failures are returned as results with the system's
 * message, except in the cleanup, which ignores them.
 */
#include "platform/registry/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace {

Error SystemError(const std::string& what, const std::string& path, int error) {
  return MakeError(E_FAIL, what + " " + path + ": " + std::generic_category().message(error));
}

// "a/b/reg" gives "a/b", "/reg" gives "/", and a bare "reg" gives "." for the current directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shared by the writer and the cleanup; if the two disagreed on the name, leftovers would stay
// forever.
std::string TemporaryPrefix(const std::string& path) { return BaseNameOf(path) + ".tmp-"; }

Result<void> WriteAll(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  // write may take only part of the data, so each round goes on from the bytes already written.
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> CreateDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", and the npos
    // of the last round ends the loop.
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat st;
    // An existing directory is fine, also one that another process made just now or that a
    // symbolic link leads to. Anything else of that name is reported as ENOTDIR.
    if (error == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SystemError("cannot create directory", prefix, error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& path, size_t maxSize) {
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return SystemError("cannot open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return SystemError("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) return MakeError(E_FAIL, "not a regular file: " + path);
  if (static_cast<unsigned long long>(st.st_size) > maxSize)
    return MakeError(E_FAIL, "file is larger than " + std::to_string(maxSize) + " bytes: " + path);
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("cannot read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Checked again because the file may have grown since fstat. Exactly maxSize bytes are still
    // accepted.
    if (content.size() > maxSize)
      return MakeError(E_FAIL, "file is larger than " + std::to_string(maxSize) + " bytes: " + path);
  }
  return std::optional<std::string>(std::move(content));
}

Result<void> ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::string dir = DirectoryOf(path);
  // It must be in the same directory, since rename cannot cross file systems. mkostemp fills in
  // the six X and creates the file with mode 0600, which the replaced file then has.
  std::string temporary = dir + "/" + TemporaryPrefix(path) + "XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("cannot create a temporary file in", dir, errno);

  auto written = WriteAll(fd, content, temporary);
  // Flushed before the rename; otherwise a crash could leave the new name on a file without its
  // content. From here each step runs only if the earlier ones succeeded, except close, which
  // always runs, and the first error is the one kept.
  if (written && fsync(fd) != 0) written = SystemError("cannot flush", temporary, errno);
  if (close(fd) != 0 && written) written = SystemError("cannot close", temporary, errno);
  if (written && rename(temporary.c_str(), path.c_str()) != 0)
    written = SystemError("cannot replace", path, errno);
  if (!written) {
    unlink(temporary.c_str());
    return written;
  }

  // The rename is only durable once the directory entry is on disk. File systems that cannot
  // flush a directory say so with EINVAL; that is no failure of the write.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    const bool failed = fsync(dirFd) != 0 && errno == EIO;
    close(dirFd);
    if (failed) return SystemError("cannot flush directory", dir, EIO);
  }
  return {};
}

void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const std::string prefix = TemporaryPrefix(path);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    // The prefix plus the six characters of mkostemp: for "reg" that is 8 + 6 = 14, so
    // "reg.tmp-Ab12Cd" goes and "reg.tmp-old" stays.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
      unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

Result<FileLock> FileLock::Acquire(const std::string& lockPath, std::chrono::milliseconds timeout) {
  int fd;
  do fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("cannot open lock file", lockPath, errno);
  // Owns fd from here on, so every return below closes it.
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  // Polling rather than a blocking flock keeps the wait bounded without signals.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return SystemError("cannot lock", lockPath, errno);
    // Tested after an attempt, so even a timeout of 0 tries once. The pauses grow 1, 2, 4, 8, 16
    // and then stay at 20 ms.
    if (std::chrono::steady_clock::now() >= deadline)
      return MakeError(E_FAIL, "another process holds the lock " + lockPath + " for too long");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor gives up the lock held so far; the source is set to -1 so that its
    // destructor does not release the one taken over.
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}
