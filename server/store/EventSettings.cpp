/*
 * Reads the settings file anew, takes the Scope entry of the events section without an argument,
 * and falls back to kObject where nothing is set.
 */
#include "server/store/EventSettings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/com/exception.h"
#include "platform/settings/settings_file.h"
#include "server/store/Settings.h"

TEventScope EventScopeSetting() {
  const std::string file = SettingsFilePath();
  // Only a missing file means the default; when access fails for another reason, the open below is
  // tried and reports the error.
  if (access(file.c_str(), F_OK) != 0 && errno == ENOENT) return TEventScope::kObject;
  std::ifstream in(file);
  if (!in) throw Exception("Cannot read the settings file " + file + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  settings::ParseOutcome parsed = settings::Parse(content.str(), file);
  if (!parsed.text) throw Exception(parsed.error);
  TEventScope scope = TEventScope::kObject;
  for (const settings::Section& section : parsed.text->sections) {
    if (section.kind != "events" || !section.argument.empty()) continue;
    for (const settings::Entry& entry : section.entries) {
      if (entry.name != "scope") continue;
      std::string value;
      for (char c : entry.value) value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value == "object")
        scope = TEventScope::kObject;
      else if (value == "table")
        scope = TEventScope::kTable;
      else
        throw Exception(settings::Where(file, entry.line) + "Scope must be object or table, not '" + entry.value + "'");
    }
  }
  return scope;
}
