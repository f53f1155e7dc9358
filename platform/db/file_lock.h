// Byte-range locks of a table file: the engine's xBase locking scheme. docs/dbase-format.md
// gives the byte offsets and who takes which lock when.
//
// The locks are Linux open-file-description locks (fcntl F_OFD_SETLK): they belong to one open
// descriptor, so two tables opened on the same file in one process exclude each other like two
// processes do, and closing some other descriptor of the file does not drop them. They conflict
// with classic POSIX record locks that other programs take on the same bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "platform/com/result.h"

namespace dbf {

// Offsets far beyond any real table so that the locked bytes never hold data.
inline constexpr off_t kLockBase = 1000000000;
// The header lock: exclusive while a writer changes the file (append, row write, deletion),
// shared while a reader loads the table, so a reader never sees half of a write.
inline constexpr off_t HeaderLockOffset() { return kLockBase; }
// The lock of record n (1-based, as dBASE counts): exclusive from Edit until Post or Cancel, and
// during a deletion.
inline constexpr off_t RecordLockOffset(uint32_t recordIndex) {
  return kLockBase + 1 + static_cast<off_t>(recordIndex);
}

enum class LockMode { kShared, kExclusive };

// Takes the lock on one byte, retrying with growing pauses until timeout has passed. A lock
// still held by someone else then fails with busyMessage.
Result<void> LockByte(int fd, off_t offset, LockMode mode, std::chrono::milliseconds timeout, const char* busyMessage);
void UnlockByte(int fd, off_t offset);

// Releases a byte lock when it goes out of scope.
class ByteLockGuard {
 public:
  ByteLockGuard(int fd, off_t offset) : fd_(fd), offset_(offset) {}
  ByteLockGuard(const ByteLockGuard&) = delete;
  ByteLockGuard& operator=(const ByteLockGuard&) = delete;
  ~ByteLockGuard() { UnlockByte(fd_, offset_); }

 private:
  int fd_;
  off_t offset_;
};

}  // namespace dbf
