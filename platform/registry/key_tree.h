// KeyTree: an in-memory copy of the registry's keys and their default values, as read from the
// registry file and written back to it.
//
// A key owns its subkeys; a KeyTree is a plain value (deep copy on copy) with no thread affinity,
// used by one thread at a time. Paths are checked by ParseKeyPath before they reach the tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"
#include "platform/registry/key_path.h"

class KeyNode {
 public:
  explicit KeyNode(std::string name = {}) : name_(std::move(name)) {}
  KeyNode(const KeyNode& other);
  KeyNode& operator=(const KeyNode& other);
  KeyNode(KeyNode&&) noexcept = default;
  KeyNode& operator=(KeyNode&&) noexcept = default;

  // The name as it was first created; later writes in another letter case keep it.
  const std::string& name() const { return name_; }

  // The default value; nullopt when none was ever set (not the same as an empty string).
  const std::optional<std::string>& value() const { return value_; }
  void set_value(std::optional<std::string> value) { value_ = std::move(value); }

  KeyNode* FindChild(std::string_view name);
  const KeyNode* FindChild(std::string_view name) const;
  // Returns the existing child of that name (in any letter case) or a new one.
  KeyNode& AddChild(std::string_view name);
  bool RemoveChild(std::string_view name);
  bool has_children() const { return !children_.empty(); }
  // Subkeys ordered by their case-folded names, so every listing and file is stable.
  std::vector<const KeyNode*> children() const;

  friend bool operator==(const KeyNode& a, const KeyNode& b);

 private:
  std::string name_;
  std::optional<std::string> value_;
  std::map<std::string, std::unique_ptr<KeyNode>> children_;  // by FoldKeyName
};

enum class DeleteMode {
  kLeafOnly,  // a key with subkeys is refused with E_ACCESSDENIED, as the original platform does
  kSubtree,   // the key goes with everything below it
};

class KeyTree {
 public:
  KeyNode& root() { return root_; }
  const KeyNode& root() const { return root_; }

  KeyNode* Find(const KeyPath& path);
  const KeyNode* Find(const KeyPath& path) const;
  // Creates the key and every missing key above it.
  KeyNode& Create(const KeyPath& path);
  // REGDB_E_KEYMISSING when the key is not there; the root cannot be deleted (E_INVALIDARG).
  Result<void> Delete(const KeyPath& path, DeleteMode mode);

  friend bool operator==(const KeyTree& a, const KeyTree& b) { return a.root_ == b.root_; }

 private:
  KeyNode root_;
};
