/*
 * Gives a test a private home directory and helpers to read, write and print a store. The TestHome
 * constructor saves HOME and XDG_DATA_HOME and points them into a new temporary directory; the
 * destructor restores them and deletes the directory. The environment belongs to the whole
 * process, so two TestHome objects must not overlap unless they are nested.
 */
#include "platform/registry/testing/registry_test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

void Save(const char* name, std::string* saved, bool* had) {
  const char* value = getenv(name);
  *had = value != nullptr;
  // Left alone when the variable is unset; *had keeps that apart from a variable set to the empty
  // string.
  if (value) *saved = value;
}

void Restore(const char* name, const std::string& saved, bool had) {
  if (had)
    setenv(name, saved.c_str(), 1);
  else
    unsetenv(name);
}

void DumpNode(const KeyNode& node, const std::string& path, std::string& out) {
  for (const KeyNode* child : node.children()) {
    // The root's own name is left out, so top-level keys start without a backslash.
    const std::string childPath = path.empty() ? child->name() : path + "\\" + child->name();
    out += childPath;
    if (child->value()) out += "=" + *child->value();
    out += "\n";
    DumpNode(*child, childPath, out);
  }
}

}  // namespace

TestHome::TestHome() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/registry-test-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  dir_ = pattern;
  Save("HOME", &savedHome_, &hadHome_);
  Save("XDG_DATA_HOME", &savedData_, &hadData_);
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
}

TestHome::~TestHome() {
  Restore("HOME", savedHome_, hadHome_);
  Restore("XDG_DATA_HOME", savedData_, hadData_);
  std::error_code ignored;
  // Tests may leave directories without write permission behind.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
  for (auto it = std::filesystem::recursive_directory_iterator(dir_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  // Lets a test write the store's file before any Registry call has made its directory.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string DumpTree(const KeyTree& tree) {
  std::string out;
  DumpNode(tree.root(), "", out);
  return out;
}
