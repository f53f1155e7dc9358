/*
 * Reads, writes and removes private files, and refuses to read one whose owner or mode does not
 * fit its kind. A read opens the file first and then examines the open descriptor, so what was
 * checked is what gets read. A write fills a temporary file beside the target, flushes it and only
 * then gives it the final name. Private directories go through the same owner and mode check as
 * files. A missing file is an ordinary outcome of reading and removing, not an error.
 */
#include "platform/remote/secret_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace remote {

namespace {

// Keeps the permission bits and the setuid, setgid and sticky bits but drops the file type:
// 0100644 becomes "0644".
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string SystemReason(int err) { return std::strerror(err); }

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".". Both "/" and "." are
// their own parent, which ends the recursion in EnsureDirectory.
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks owner and permission bits of an opened file or directory.
Result<void> CheckOwnerAndMode(const std::string& path, const struct stat& st, FileKind kind, const char* what) {
  // The owner must match exactly, even for root: a process with effective uid 0 refuses a file of
  // uid 1000.
  if (st.st_uid != ::geteuid())
    return MakeError(E_ACCESSDENIED, std::string("The ") + what + " " + path + " belongs to another user (uid " +
                                         std::to_string(st.st_uid) + "); it is not used");
  // 077 covers every bit of group and others, 022 only their write bits. So 0640 fails as a secret
  // (0640 & 077 = 040), while 0644 passes as a trusted file (0644 & 022 = 0).
  const mode_t forbidden = kind == FileKind::kSecret ? 077 : 022;
  if ((st.st_mode & forbidden) != 0) {
    const char* how = kind == FileKind::kSecret ? "can be read by other users" : "can be changed by other users";
    return MakeError(E_ACCESSDENIED, std::string("The ") + what + " " + path + " " + how + " (mode " +
                                         Mode(st.st_mode) + "); it is not used. Make it private: chmod " +
                                         (S_ISDIR(st.st_mode) ? "700 " : "600 ") + path);
  }
  return {};
}

// write() may take only part of the data, so the loop goes on from done. Empty content succeeds
// without a call.
bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old text must be wiped before the assignment, which may release its buffer. Without the
    // self-assignment test this would destroy the very text being moved.
    Wipe();
    text_ = std::move(other.text_);
    other.Wipe();
  }
  return *this;
}

SecretText::~SecretText() { Wipe(); }

void SecretText::Wipe() {
  // A plain memset just before the memory is released could be optimised away; OPENSSL_cleanse is
  // made not to be.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

Result<std::optional<SecretText>> ReadCheckedFile(const std::string& path, FileKind kind, size_t maxSize) {
  const char* what = kind == FileKind::kSecret ? "key file" : "file";
  int fd;
  // O_NOFOLLOW concerns only the last part of the path, where a link makes open() fail with ELOOP;
  // links among the directories above are still followed.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // The result is ok but holds no value, which callers can tell from an empty file: that gives a
    // SecretText with empty text.
    if (err == ENOENT) return std::optional<SecretText>();
    if (err == ELOOP)
      return MakeError(E_ACCESSDENIED, std::string("The ") + what + " " + path + " is a symbolic link; it is not used");
    return MakeError(E_FAIL, "Cannot read " + path + ": " + SystemReason(err));
  }
  struct stat st {};
  // fstat() on the descriptor, not stat() on the path, so the file cannot be exchanged between the
  // check and the read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeError(E_FAIL, "Cannot read " + path + ": not a regular file");
  }
  if (auto checked = CheckOwnerAndMode(path, st, kind, what); !checked) {
    ::close(fd);
    return checked.error();
  }
  // Tested before the buffer is allocated; a file of exactly maxSize bytes is accepted.
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    ::close(fd);
    return MakeError(E_FAIL, "Cannot read " + path + ": the file is larger than " + std::to_string(maxSize) + " bytes");
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(done);
  return std::optional<SecretText>(SecretText(std::move(content)));
}

// Works from the top down by recursion: with only /h present, /h/a/b first makes /h/a and then
// itself.
Result<void> EnsureDirectory(const std::string& dir) {
  if (dir.empty()) return MakeError(E_INVALIDARG, "empty directory name");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return MakeError(E_FAIL, "Cannot use the directory " + dir + ": " + SystemReason(errno));
    const std::string parent = Parent(dir);
    if (parent != dir) TRY(EnsureDirectory(parent));
    // EEXIST means someone else created the name since the stat() above. The second stat() then
    // finds out whether it is a directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return MakeError(E_FAIL, "Cannot create the directory " + dir + ": " + SystemReason(errno));
    if (::stat(dir.c_str(), &st) != 0)
      return MakeError(E_FAIL, "Cannot use the directory " + dir + ": " + SystemReason(errno));
  }
  if (!S_ISDIR(st.st_mode)) return MakeError(E_FAIL, "Cannot use " + dir + ": it is not a directory");
  return {};
}

Result<void> EnsurePrivateDirectory(const std::string& dir) {
  TRY(EnsureDirectory(dir));
  struct stat st {};
  // EnsureDirectory uses stat() and so accepts a link to a directory; lstat() looks at the link
  // itself and refuses it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return MakeError(E_ACCESSDENIED, "The directory " + dir + " is a symbolic link or gone; it is not used");
  return CheckOwnerAndMode(dir, st, FileKind::kSecret, "directory");
}

Result<void> WritePrivateFile(const std::string& path, const std::string& content, Overwrite overwrite) {
  // An early answer that saves the work; the guarantee comes from link() below.
  if (overwrite == Overwrite::kNever && ::access(path.c_str(), F_OK) == 0)
    return MakeError(E_FAIL, "The file " + path + " already exists; it is left as it is");
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  // 48 random bits make 12 hexadecimal digits, so the suffix needs 18 bytes with its terminator.
  // O_EXCL below makes a name already in use fail rather than be written to.
  std::snprintf(suffix, sizeof suffix, ".tmp-%012llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
  const std::string temporary = path + suffix;
  int fd;
  do fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return MakeError(E_FAIL, "Cannot write " + path + ": " + SystemReason(errno));
  // The umask could only narrow 0600, but a fchmod makes the mode independent of it.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  // Saved at once, since close() may change errno.
  int err = errno;
  ::close(fd);
  if (ok) {
    if (overwrite == Overwrite::kReplace) {
      ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    } else {
      // link() fails when the name exists, so a file created meanwhile is never replaced.
      ok = ::link(temporary.c_str(), path.c_str()) == 0;
    }
    // Taken before the unlink() below, which removes the second name after link() or the leftover
    // after a failure. After a successful rename() the temporary name is gone and that call fails
    // without consequence.
    err = errno;
  }
  ::unlink(temporary.c_str());
  if (!ok) {
    if (err == EEXIST) return MakeError(E_FAIL, "The file " + path + " already exists; it is left as it is");
    return MakeError(E_FAIL, "Cannot write " + path + ": " + SystemReason(err));
  }
  // Flushing the directory helps the new name survive a crash. The outcome is ignored because the
  // file is already in place.
  int dirFd = ::open(Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return MakeError(E_FAIL, "Cannot remove " + path + ": " + SystemReason(errno));
  return {};
}

}  // namespace remote
