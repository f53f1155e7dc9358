/*
 * Takes one-byte locks with calls that do not wait, and builds the wait in LockByte: it tries,
 * sleeps and tries again until the byte is free, another kind of error comes up or the deadline
 * has passed.
 */
#include "platform/db/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace dbf {
namespace {

int SetLock(int fd, off_t offset, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by F_OFD_SETLK
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<void> LockByte(int fd, off_t offset, LockMode mode, std::chrono::milliseconds timeout, const char* busyMessage) {
  const short type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(50);
  while (true) {
    if (SetLock(fd, offset, type) == 0) return {};
    if (errno != EAGAIN && errno != EACCES)
      return MakeError(E_FAIL, std::string("Cannot lock the table file: ") + std::strerror(errno));
    // Tested after an attempt, so a timeout of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return MakeError(E_FAIL, busyMessage);
    std::this_thread::sleep_for(pause);
    // The pauses run 50, 100, 200 microseconds and so on, capped at 5000.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void UnlockByte(int fd, off_t offset) { SetLock(fd, offset, F_UNLCK); }

}  // namespace dbf
