#include "platform/remote/remote_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace remote {

namespace {

std::string Home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

}  // namespace

RemotePaths RemotePaths::FromEnvironment() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return Under(config && config[0] == '/' ? std::string(config) : Home() + "/.config");
}

RemotePaths RemotePaths::Under(const std::string& configHome) { return RemotePaths(configHome + "/vantoro"); }

std::string RemotePaths::loginFile(const std::string& machine) const {
  std::string name;
  for (char c : machine) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return loginsDir() + "/" + name + ".login";
}

}  // namespace remote
