// The XDG base directories and the home they fall back to.
#include "platform/settings/xdg.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace settings {
namespace {

// Sets variables for one test and restores them afterwards.
class Environment {
 public:
  // Values go back in reverse order, so a name that was set twice ends with the value saved first.
  // If HOME was "/root" and a test set "/home/u/" and then "/", the first step restores "/home/u/"
  // and the last one "/root". A variable that was absent is removed again, because an empty value
  // is not the same as an unset one.
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  void Set(const char* name, const char* value) {
    // The old value is copied into a string before the variable changes, since setenv and unsetenv
    // may invalidate the pointer that getenv returned.
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Looks up the effective user's entry. An absent entry or directory gives an empty string, so
// callers must test for that before they look at the first character.
std::string PasswordHome() {
  const passwd* pw = getpwuid(geteuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(Xdg, AVariableCountsOnlyWhenAbsolute) {
  struct Row {
    const char* name;
    const char* value;
    const char* expected;
  };
  const Row rows[] = {
      {"absolute", "/cfg", "/cfg"},
      {"trailing_slashes_dropped", "/cfg//", "/cfg"},
      {"relative_ignored", "cfg", "/home/u/.config"},
      {"empty_ignored", "", "/home/u/.config"},
      {"unset", nullptr, "/home/u/.config"},
  };
  for (const Row& row : rows) {
    // Declared inside the loop so that the variables are restored after each row and no row starts
    // from the values of the one before.
    Environment env;
    env.Set("HOME", "/home/u");
    env.Set("XDG_CONFIG_HOME", row.value);
    EXPECT_EQ(XdgDirectory(XdgBase::kConfig), row.expected) << row.name;
  }
}

TEST(Xdg, EachBaseHasItsVariableAndItsPlaceBelowHome) {
  Environment env;
  env.Set("HOME", "/home/u/");
  // Removes values inherited from the session running the tests, which would otherwise win over
  // the places below HOME.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) env.Set(v, nullptr);
  EXPECT_EQ(VantoroDirectory(XdgBase::kConfig), "/home/u/.config/vantoro");
  EXPECT_EQ(VantoroDirectory(XdgBase::kData), "/home/u/.local/share/vantoro");
  EXPECT_EQ(VantoroDirectory(XdgBase::kState), "/home/u/.local/state/vantoro");
  env.Set("XDG_DATA_HOME", "/d");
  env.Set("XDG_STATE_HOME", "/s");
  EXPECT_EQ(VantoroDirectory(XdgBase::kData), "/d/vantoro");
  EXPECT_EQ(VantoroDirectory(XdgBase::kState), "/s/vantoro");
  // With the trailing slash dropped, "/" becomes an empty prefix, so the result is
  // "/.config/vantoro" and not "//.config/vantoro".
  env.Set("HOME", "/");
  EXPECT_EQ(VantoroDirectory(XdgBase::kConfig), "/.config/vantoro");
}

TEST(Xdg, WithoutAnAbsoluteHomeThePasswordDatabaseGivesIt) {
  const std::string home = PasswordHome();
  if (home.empty() || home[0] != '/') GTEST_SKIP() << "this user has no home in the password database";
  // The cast gives the list one element type; a bare nullptr beside string literals would not let
  // the compiler deduce it.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    Environment env;
    env.Set("HOME", value);
    env.Set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(HomeDirectory(), home) << (value ? value : "unset");
    EXPECT_EQ(XdgDirectory(XdgBase::kConfig), home + "/.config") << (value ? value : "unset");
  }
}

TEST(Xdg, TheRuntimeDirectoryIsTheVariableWhenSet) {
  Environment env;
  env.Set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(RuntimeDirectory(), "/run/user/7");
  env.Set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(RuntimeDirectory(), std::nullopt);
}

}  // namespace
}  // namespace settings
