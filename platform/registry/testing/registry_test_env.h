// Test support: an isolated HOME and XDG_DATA_HOME per test, so every test has a registry of its
// own and never touches the user's. Not thread-safe (it changes the environment); one per test.
#pragma once

#include <string>

#include "platform/registry/registry.h"

class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& dir() const { return dir_; }
  // $XDG_DATA_HOME/vantoro/registry.reg of this home.
  std::string RegistryFile() const { return dir_ + "/data/vantoro/registry.reg"; }
  Registry Store() const { return Registry(RegistryFile()); }

 private:
  std::string dir_;
  std::string savedHome_, savedData_;
  bool hadHome_ = false, hadData_ = false;
};

std::string ReadFileText(const std::string& path);  // "" when missing
void WriteFileText(const std::string& path, const std::string& text);

// A readable dump of a tree for comparisons: one line per key, "path" or "path=value".
std::string DumpTree(const KeyTree& tree);
