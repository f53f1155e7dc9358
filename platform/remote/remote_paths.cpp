/*
 * Finds the directory that all paths hang from, by environment or by argument, and derives login
 * file names from machine names.
 */
#include "platform/remote/remote_paths.h"

#include <cctype>

#include "platform/settings/xdg.h"

namespace remote {

RemotePaths RemotePaths::FromEnvironment() {
  return RemotePaths(settings::VantoroDirectory(settings::XdgBase::kConfig));
}

RemotePaths RemotePaths::Under(const std::string& configHome) { return RemotePaths(configHome + "/vantoro"); }

std::string RemotePaths::loginFile(const std::string& machine) const {
  std::string name;
  // tolower() is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char c : machine) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return loginsDir() + "/" + name + ".login";
}

}  // namespace remote
