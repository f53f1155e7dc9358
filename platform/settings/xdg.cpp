/*
 * Works out per-user directories from environment variables, with the home directory as the
 * fallback. A base directory comes from its own variable when that holds an absolute path,
 * otherwise from a fixed path below home. The environment is read again on each call; nothing is
 * cached.
 */
#include "platform/settings/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace settings {

namespace {

// Stops at one character, so "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct BaseRule {
  const char* variable;
  const char* belowHome;
};

BaseRule RuleOf(XdgBase base) {
  switch (base) {
    case XdgBase::kConfig:
      return {"XDG_CONFIG_HOME", "/.config"};
    case XdgBase::kData:
      return {"XDG_DATA_HOME", "/.local/share"};
    case XdgBase::kState:
      return {"XDG_STATE_HOME", "/.local/state"};
  }
  return {"XDG_CONFIG_HOME", "/.config"};
}

}  // namespace

std::optional<std::string> HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return WithoutTrailingSlashes(home);
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  // Asks the user database for the effective user. A successful call may still find no entry,
  // hence the test of found. The directory lies in the local buffer, so it is returned as a string
  // of its own.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return WithoutTrailingSlashes(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> XdgDirectory(XdgBase base) {
  const BaseRule rule = RuleOf(base);
  if (const char* value = std::getenv(rule.variable); value && value[0] == '/') return WithoutTrailingSlashes(value);
  std::optional<std::string> home = HomeDirectory();
  if (!home) return std::nullopt;
  // A home of "/" is dropped before joining, giving "/.config" and not "//.config".
  return (*home == "/" ? std::string() : *home) + rule.belowHome;
}

std::string VantoroDirectory(XdgBase base) {
  std::optional<std::string> dir = XdgDirectory(base);
  // With no home at all the path starts at the root, as in "/.config/vantoro".
  if (!dir) return std::string(RuleOf(base).belowHome) + "/vantoro";
  return (*dir == "/" ? std::string() : *dir) + "/vantoro";
}

std::optional<std::string> RuntimeDirectory() {
  // An empty variable counts as unset, and there is no fallback.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::string(runtime);
  return std::nullopt;
}

}  // namespace settings
