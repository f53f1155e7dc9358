// The file mechanics under the registry store: directory creation, an inter-process lock on a
// lock file, reading a whole file, and replacing a file atomically.
//
// Failures come back as E_FAIL with a message naming the file and the system's reason; the store
// maps them to its own codes. Every function is safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/com/result.h"

// Creates dir and the directories above it (mode 0700) where missing.
Result<void> CreateDirectories(const std::string& dir);

// The whole content of a regular file; nullopt when there is no such file (or a directory on
// its way is missing). A file larger than maxSize, or one that is not a regular file, is an error.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path, size_t maxSize);

// Replaces path with content in one atomic step: a temporary file "<name>.tmp-XXXXXX" in the same
// directory is written and flushed, renamed over path, and the directory is flushed. On failure
// the temporary file is removed and path is untouched. Callers that may race must hold a FileLock.
Result<void> ReplaceFileAtomically(const std::string& path, const std::string& content);

// Removes temporary files that a writer killed before its rename left beside path. Only safe
// while holding the FileLock that every writer of path takes.
void RemoveStaleTemporaries(const std::string& path);

// An exclusive flock on a lock file, held from Acquire until destruction. flock locks belong to
// the open file, so two holders in one process exclude each other as two processes do; the lock
// goes away with the process however it ends. Move-only.
class FileLock {
 public:
  // Waits at most timeout for the lock (a holder that hangs must not hang every writer).
  static Result<FileLock> Acquire(const std::string& lockPath, std::chrono::milliseconds timeout);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
