/*
 * Finds the directory of the part database. It comes from PATH in the [PartDB] section of the
 * user's settings file, or from a default under the user's data directory when the file or the
 * entry is absent. A file that can't be read or has a malformed line raises an exception instead
 * of falling back to the default.
 */
#include "server/Settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/com/exception.h"

namespace {

// Blank text gives an empty string. The carriage return of a line ending in CR LF counts as space
// and goes too.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool SameText(const std::string& a, const char* b) {
  // The lengths are compared first, since strncasecmp alone would accept a mere beginning of b.
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

std::string Home() {
  const char* home = std::getenv("HOME");
  // A HOME that is set but empty counts as unset, and the user's account entry is asked next.
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

// An XDG base directory: the variable when it holds an absolute path, else HOME plus fallback.
std::string XdgDirectory(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return Home() + "/" + fallback;
}

}  // namespace

std::string SettingsFilePath() { return XdgDirectory("XDG_CONFIG_HOME", ".config") + "/vantoro/vantoro.conf"; }

std::string DefaultPartDbPath() { return XdgDirectory("XDG_DATA_HOME", ".local/share") + "/vantoro/data"; }

std::string PartDbPath() {
  const std::string file = SettingsFilePath();
  // Only a file that does not exist selects the default. One that can't be reached for another
  // reason goes on to the open below and fails there.
  if (access(file.c_str(), F_OK) != 0 && errno == ENOENT) return DefaultPartDbPath();
  std::ifstream in(file);
  if (!in) throw Exception("Cannot read the settings file " + file + ": " + std::strerror(errno));
  std::string line, section, path;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    if (text.front() == '[') {
      if (text.back() != ']') throw Exception(where + "a section name must end with ']'");
      // A lone "[" has already failed the test for the closing bracket, so the text has at least
      // two characters and the length can't wrap below zero.
      section = Trim(text.substr(1, text.size() - 2));
      continue;
    }
    size_t equals = text.find('=');
    if (equals == std::string::npos) throw Exception(where + "expected 'name=value' or '[section]'");
    // Other names and sections are skipped, but only after their form was checked. If PATH occurs
    // more than once, the last one counts.
    if (!SameText(section, "PartDB") || !SameText(Trim(text.substr(0, equals)), "PATH")) continue;
    path = Trim(text.substr(equals + 1));
    // "~/parts" becomes the home directory plus "/parts". A form such as "~name/parts" is not
    // expanded and fails the check for an absolute path.
    if (path == "~" || path.rfind("~/", 0) == 0) path = Home() + path.substr(1);
    if (path.empty() || path[0] != '/')
      throw Exception(where + "PATH must be an absolute directory, not '" + path + "'");
  }
  return path.empty() ? DefaultPartDbPath() : path;
}
