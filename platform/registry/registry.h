// Registry: the per-user HKEY_CLASSES_ROOT store.
//
// The store is one text file (format in reg_file.h and docs/registry.md), by default
// $XDG_DATA_HOME/vantoro/registry.reg ($HOME/.local/share when XDG_DATA_HOME is unset or not an
// absolute path). Every operation reads the file afresh, because another process may have written
// it since. A change happens under an exclusive flock on "registry.reg.lock" beside the file: the
// file is read, changed in memory, written to a temporary file in the same directory, flushed to
// disk and renamed over the old one, and the directory is flushed. So concurrent writers never
// lose each other's changes, and a writer killed at any moment leaves either the old or the new
// content; readers need no lock. A change that leaves the text as it was writes nothing.
//
// A damaged file (REGDB_E_READREGDB) is never overwritten: writes fail until it is repaired.
// Failures to create the directory, take the lock or write the file give REGDB_E_WRITEREGDB;
// a missing key gives REGDB_E_KEYMISSING; bad paths and values give E_INVALIDARG. Messages
// name the key or the file and the system's reason.
//
// A Registry object holds only the file's path: it is cheap to copy and safe to use from any
// thread, and several objects on one file exclude each other like separate processes do.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"
#include "platform/registry/key_path.h"
#include "platform/registry/key_tree.h"

// A default value may hold at most this many bytes; larger ones are E_INVALIDARG.
inline constexpr size_t kMaxRegistryValueSize = 1 << 20;
// A registry file larger than this is refused as damaged rather than read into memory.
inline constexpr size_t kMaxRegistryFileSize = 64u << 20;

class Registry {
 public:
  explicit Registry(std::string file) : file_(std::move(file)) {}

  // The current user's store, from XDG_DATA_HOME or HOME as they are at the time of the call.
  static Result<Registry> ForUser();
  static Result<std::string> UserRegistryFile();

  const std::string& file() const { return file_; }

  // Paths as in key_path.h ("CLSID\{...}\LocalServer32"); the empty path is the root.

  // Creates the key and the keys above it that are missing; an existing key is left as it is.
  Result<void> CreateKey(std::string_view key) const;
  // Sets the key's default value, creating the key and the keys above it when missing.
  Result<void> SetValue(std::string_view key, std::string_view value) const;
  // The key's default value, or nullopt when the key exists without one.
  Result<std::optional<std::string>> QueryValue(std::string_view key) const;
  Result<bool> KeyExists(std::string_view key) const;
  // The names of the key's subkeys, in their stored letter case, ordered without regard to case.
  Result<std::vector<std::string>> EnumKeys(std::string_view key) const;
  // Deletes a key that has no subkeys; a key with subkeys is refused with E_ACCESSDENIED.
  Result<void> DeleteKey(std::string_view key) const;
  // Deletes the key and everything below it.
  Result<void> DeleteTree(std::string_view key) const;
  // The key and everything below it in the file's text form (the root gives the whole store).
  Result<std::string> Export(std::string_view key) const;

  // A snapshot of the whole store.
  Result<KeyTree> Read() const;
  // Applies change to the current content under the lock and writes the result as one atomic
  // step; when change fails nothing is written and its error is returned. change must not use
  // this store itself (the lock is not re-entrant) and should be quick: other writers wait.
  Result<void> Update(const std::function<Result<void>(KeyTree&)>& change) const;

 private:
  std::string file_;
};
