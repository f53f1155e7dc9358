/*
 * Works out the directory of the parts table. PartDbPath parses the whole settings file, walks its
 * sections for a path and falls back to the default directory when it finds none.
 */
#include "server/store/Settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/com/exception.h"
#include "platform/settings/settings_file.h"
#include "platform/settings/xdg.h"

std::string SettingsFilePath() { return settings::VantoroDirectory(settings::XdgBase::kConfig) + "/vantoro.conf"; }

std::string DefaultPartDbPath() { return settings::VantoroDirectory(settings::XdgBase::kData) + "/data"; }

std::string PartDbPath() {
  const std::string file = SettingsFilePath();
  // Only a file that does not exist means the default. One that cannot be reached for another
  // reason goes on to the open below and raises there.
  if (access(file.c_str(), F_OK) != 0 && errno == ENOENT) return DefaultPartDbPath();
  std::ifstream in(file);
  if (!in) throw Exception("Cannot read the settings file " + file + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  settings::ParseOutcome parsed = settings::Parse(content.str(), file);
  if (!parsed.text) throw Exception(parsed.error);
  // Other sections and names are left to other readers of the file; the last PATH wins.
  std::string path;
  for (const settings::Section& section : parsed.text->sections) {
    if (section.kind != "partdb" || !section.argument.empty()) continue;
    for (const settings::Entry& entry : section.entries) {
      if (entry.name != "path") continue;
      path = entry.value;
      // With the home directory /home/u, "~/tables" becomes /home/u/tables. "~name/x" is not
      // expanded and fails the check below.
      if (path == "~" || path.rfind("~/", 0) == 0) path = settings::HomeDirectory().value_or("") + path.substr(1);
      // Each PATH is checked as it is met, so a bad one raises even if a later one would replace
      // it.
      if (path.empty() || path[0] != '/')
        throw Exception(settings::Where(file, entry.line) + "PATH must be an absolute directory, not '" + path + "'");
    }
  }
  // An empty PATH has raised above, so empty here means that none was found.
  return path.empty() ? DefaultPartDbPath() : path;
}
