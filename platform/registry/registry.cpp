/*
 * Carries out the registry operations on one text file per user. Queries load and parse the whole
 * file each time and take no lock, so they rely on the file being replaced as a whole. Changes go
 * through Update, which holds a lock while it loads the tree, applies a callback to it in memory
 * and writes the result back if the text differs. Key paths are parsed before the store is
 * touched, so a malformed path fails without any file access.
 */
#include "platform/registry/registry.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/registry/atomic_file.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry_error.h"
#include "platform/settings/xdg.h"

namespace {

// Writers hold the lock for one read, one write and two flushes; a wait this long means the
// holder hangs.
constexpr std::chrono::milliseconds kLockTimeout{30000};

// These helpers give low-level failures a registry code and keep the cause's message as detail.
Error WriteError(const Error& cause) { return RegistryError(REGDB_E_WRITEREGDB, cause.message); }
Error ReadError(const Error& cause) { return RegistryError(REGDB_E_READREGDB, cause.message); }
Error KeyMissing(std::string_view key) { return RegistryError(REGDB_E_KEYMISSING, key); }

// Gives "/a/b" for "/a/b/registry.reg", and an empty string when there is no slash or the only one
// is in front.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Reads and parses the store; a missing file is an empty store.
Result<KeyTree> Load(const std::string& file, std::optional<std::string>* text = nullptr) {
  auto content = ReadWholeFile(file, kMaxRegistryFileSize);
  if (!content) return ReadError(content.error());
  // Handed over before parsing, as the raw text; it stays empty-handed (nullopt) for a missing
  // file, which Update tells apart from a file with no content.
  if (text) *text = content.value();
  if (!content.value()) return KeyTree();
  auto tree = ParseRegistryText(*content.value());
  if (!tree) return MakeError(REGDB_E_READREGDB, tree.error().message + " (" + file + ")");
  return tree;
}

}  // namespace

Result<std::string> Registry::UserRegistryFile() {
  std::optional<std::string> base = settings::XdgDirectory(settings::XdgBase::kData);
  if (!base) return MakeError(REGDB_E_READREGDB, "No home directory: set HOME or XDG_DATA_HOME to locate the registry");
  // A base of "/" is dropped so that the path does not begin with two slashes.
  return (*base == "/" ? std::string() : *base) + "/vantoro/registry.reg";
}

Result<Registry> Registry::ForUser() {
  auto file = UserRegistryFile();
  if (!file) return file.error();
  return Registry(std::move(file).value());
}

Result<KeyTree> Registry::Read() const { return Load(file_); }

Result<void> Registry::Update(const std::function<Result<void>(KeyTree&)>& change) const {
  // The directory has to exist first, because the lock file is created in it. The lock is on a
  // file of its own since the store file itself gets replaced.
  if (auto made = CreateDirectories(DirectoryOf(file_)); !made) return WriteError(made.error());
  auto lock = FileLock::Acquire(file_ + ".lock", kLockTimeout);
  if (!lock) return WriteError(lock.error());

  std::optional<std::string> before;
  // Loading must happen under the lock; a tree read earlier could miss another writer's change and
  // overwrite it.
  auto tree = Load(file_, &before);
  if (!tree) return tree.error();
  // A failed change returns here, before anything is written.
  TRY(change(tree.value()));

  const std::string after = FormatRegistryText(tree.value());
  // Skips the write when nothing changed, and does not create a file just to hold an empty tree.
  // The comparison is on text, so a file with hand-written comments or CR LF line ends is
  // rewritten in the standard form, without its comments, even if the change had no effect.
  if (before ? *before == after : !tree.value().root().has_children()) return {};
  // Done under the lock, when no other Update can be in the middle of writing its temporary file.
  RemoveStaleTemporaries(file_);
  if (auto written = ReplaceFileAtomically(file_, after); !written) return WriteError(written.error());
  return {};
}

Result<void> Registry::CreateKey(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  // The root exists in any tree, so there is nothing to create and the store is left alone.
  if (path.value().empty()) return {};
  return Update([&](KeyTree& tree) -> Result<void> {
    tree.Create(path.value());
    return {};
  });
}

Result<void> Registry::SetValue(std::string_view key, std::string_view value) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  if (path.value().empty()) return MakeError(E_INVALIDARG, "The root key holds no value");
  // The limit applies to the value's own bytes, before escaping makes it longer in the file.
  if (value.size() > kMaxRegistryValueSize)
    return MakeError(E_INVALIDARG, "Registry value is larger than " + std::to_string(kMaxRegistryValueSize) + " bytes");
  return Update([&](KeyTree& tree) -> Result<void> {
    tree.Create(path.value()).set_value(std::string(value));
    return {};
  });
}

// Has three outcomes: an error for a missing key or unreadable store, nullopt for a key without a
// value, and the value itself, which may be empty.
Result<std::optional<std::string>> Registry::QueryValue(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  auto tree = Read();
  if (!tree) return tree.error();
  const KeyNode* node = tree.value().Find(path.value());
  if (!node) return KeyMissing(key);
  return node->value();
}

// A missing key is the answer false, not an error; an unreadable store is still an error.
Result<bool> Registry::KeyExists(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  auto tree = Read();
  if (!tree) return tree.error();
  return tree.value().Find(path.value()) != nullptr;
}

// Lists direct children only, in the tree's order and stored spelling. A key without subkeys gives
// an empty list.
Result<std::vector<std::string>> Registry::EnumKeys(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  auto tree = Read();
  if (!tree) return tree.error();
  const KeyNode* node = tree.value().Find(path.value());
  if (!node) return KeyMissing(key);
  std::vector<std::string> names;
  for (const KeyNode* child : node->children()) names.push_back(child->name());
  return names;
}

Result<void> Registry::DeleteKey(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  // Whether the key exists and has subkeys is decided inside the callback, so under the lock and
  // on the current tree.
  return Update([&](KeyTree& tree) { return tree.Delete(path.value(), DeleteMode::kLeafOnly); });
}

Result<void> Registry::DeleteTree(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  return Update([&](KeyTree& tree) { return tree.Delete(path.value(), DeleteMode::kSubtree); });
}

Result<std::string> Registry::Export(std::string_view key) const {
  auto path = ParseKeyPath(key);
  if (!path) return path.error();
  auto tree = Read();
  if (!tree) return tree.error();
  // The headers carry the names as stored, whatever letter case the caller used.
  const KeyNode* node = &tree.value().root();
  KeyPath stored;
  // An empty path skips the loop and exports the whole tree.
  for (const auto& name : path.value()) {
    node = node->FindChild(name);
    if (!node) return KeyMissing(key);
    stored.push_back(node->name());
  }
  return FormatRegistrySubtree(*node, stored);
}
