/*
 * Keeps registry keys as nodes that own their children in a map sorted by folded name. Lookup,
 * insertion and removal fold the given name first, so letter case never picks a different child.
 * KeyTree follows a path from its root one name at a time: Find stops at the first missing name,
 * whereas Create adds it. Returned pointers and references lead into the tree and last only as
 * long as their node.
 */
#include "platform/registry/key_tree.h"

#include "platform/registry/registry_error.h"

// The map owns its children through unique_ptr, which cannot be copied, so each child is cloned;
// this recurses through the whole subtree.
KeyNode::KeyNode(const KeyNode& other) : name_(other.name_), value_(other.value_) {
  for (const auto& [fold, child] : other.children_) children_.emplace(fold, std::make_unique<KeyNode>(*child));
}

KeyNode& KeyNode::operator=(const KeyNode& other) {
  // The copy is finished before this node changes, so an exception while copying leaves it as it
  // was.
  if (this != &other) *this = KeyNode(other);
  return *this;
}

KeyNode* KeyNode::FindChild(std::string_view name) {
  auto it = children_.find(FoldKeyName(name));
  return it == children_.end() ? nullptr : it->second.get();
}

const KeyNode* KeyNode::FindChild(std::string_view name) const {
  // The other overload only looks the name up, so nothing is modified through the cast.
  return const_cast<KeyNode*>(this)->FindChild(name);
}

KeyNode& KeyNode::AddChild(std::string_view name) {
  // A new fold gets an empty slot that is filled at once. Adding "clsid" after "CLSID" finds the
  // filled slot and returns the node still spelled "CLSID".
  auto& slot = children_[FoldKeyName(name)];
  if (!slot) slot = std::make_unique<KeyNode>(std::string(name));
  return *slot;
}

bool KeyNode::RemoveChild(std::string_view name) { return children_.erase(FoldKeyName(name)) > 0; }

std::vector<const KeyNode*> KeyNode::children() const {
  std::vector<const KeyNode*> out;
  out.reserve(children_.size());
  for (const auto& entry : children_) out.push_back(entry.second.get());
  return out;
}

bool operator==(const KeyNode& a, const KeyNode& b) {
  // Spelling counts here, so trees that differ only in the letter case of a name are unequal.
  // Equal sizes let the loop test one iterator for both maps.
  if (a.name_ != b.name_ || a.value_ != b.value_ || a.children_.size() != b.children_.size()) return false;
  for (auto i = a.children_.begin(), j = b.children_.begin(); i != a.children_.end(); ++i, ++j)
    if (i->first != j->first || !(*i->second == *j->second)) return false;
  return true;
}

KeyNode* KeyTree::Find(const KeyPath& path) {
  KeyNode* node = &root_;
  for (const auto& name : path) {
    node = node->FindChild(name);
    if (!node) return nullptr;
  }
  return node;
}

const KeyNode* KeyTree::Find(const KeyPath& path) const { return const_cast<KeyTree*>(this)->Find(path); }

KeyNode& KeyTree::Create(const KeyPath& path) {
  KeyNode* node = &root_;
  for (const auto& name : path) node = &node->AddChild(name);
  return *node;
}

Result<void> KeyTree::Delete(const KeyPath& path, DeleteMode mode) {
  if (path.empty()) return MakeError(E_INVALIDARG, "The root key cannot be deleted");
  // The path has at least one name here, so end() - 1 is valid; for a single name the parent path
  // is empty and finds the root.
  KeyNode* parent = Find(KeyPath(path.begin(), path.end() - 1));
  KeyNode* node = parent ? parent->FindChild(path.back()) : nullptr;
  if (!node) return RegistryError(REGDB_E_KEYMISSING, JoinKeyPath(path));
  if (mode == DeleteMode::kLeafOnly && node->has_children())
    return MakeError(E_ACCESSDENIED, "Key has subkeys and cannot be deleted: " + JoinKeyPath(path));
  // This destroys the node and everything below it, so node must not be used afterwards.
  parent->RemoveChild(path.back());
  return {};
}
