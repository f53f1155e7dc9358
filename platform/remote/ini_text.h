// The remote-access configuration files in the system's one settings-file form
// (platform/settings/settings_file.h), with the rules these files add: every setting belongs to a
// section, sections have a kind, settings have a name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"
#include "platform/settings/settings_file.h"

namespace remote {

using IniEntry = settings::Entry;
using IniSection = settings::Section;

// The sections of text. A malformed line, a setting before the first section, "[]" and a setting
// without a name are errors whose message starts with "file:line: ".
Result<std::vector<IniSection>> ParseIni(std::string_view text, const std::string& file);

// The settings of a text that has no sections (the head of a login bundle); a section is an error.
Result<std::vector<IniEntry>> ParseIniWithoutSections(std::string_view text, const std::string& file);

// "file:line: "
inline std::string IniWhere(const std::string& file, int line) { return settings::Where(file, line); }

}  // namespace remote
