// Files that hold secrets (private keys, login bundles) or decide whom this machine trusts (the
// machine configuration, the known machines): read only when they belong to this user and others
// cannot read (secrets) or change (trust files) them, written atomically with mode 0600 into
// directories of mode 0700.
//
// Error texts name the file, its mode and the fix; they never quote a file's content. Every
// function is safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/com/result.h"

namespace remote {

// Secret text (a private key in PEM form, a whole login bundle). Its bytes are wiped when it goes,
// so a key does not linger in freed memory. Move-only.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Wipe();
  std::string text_;
};

enum class FileKind {
  kSecret,   // no permission for group or others at all (keys, login bundles)
  kTrusted,  // group and others may read but not write (trust settings)
};

// The content of a regular file that belongs to this process's effective user and passes the
// check of its kind; nullopt when the file does not exist. Symbolic links are refused. The
// failure code is E_ACCESSDENIED for a file that fails the check, E_FAIL otherwise.
Result<std::optional<SecretText>> ReadCheckedFile(const std::string& path, FileKind kind, size_t maxSize = 1 << 20);

// Creates dir, and any missing directory above it, with mode 0700; existing ones are used as they
// are (a home directory's .config is usually open for reading).
Result<void> EnsureDirectory(const std::string& dir);
// The same, and then dir must belong to this user and be closed to group and others.
Result<void> EnsurePrivateDirectory(const std::string& dir);

enum class Overwrite { kReplace, kNever };

// Writes content to path with mode 0600 in one atomic step (a temporary file in the same
// directory, flushed, then moved into place). With Overwrite::kNever an existing path is left
// alone and the call fails with E_FAIL and "already exists". The directory must exist.
Result<void> WritePrivateFile(const std::string& path, const std::string& content, Overwrite overwrite);

// Removes a file; a missing one is no error.
Result<void> RemoveFile(const std::string& path);

}  // namespace remote
