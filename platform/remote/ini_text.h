// The text form of the remote-access configuration files: lines of `name = value` in sections
// that start with `[kind]` or `[kind argument]`, as in the other settings files of the system.
// Blank lines and lines starting with `#` or `;` are ignored; blanks around names, values and
// section words are ignored; kinds and names ignore letter case, arguments keep it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"

namespace remote {

struct IniEntry {
  std::string name;  // lower case
  std::string value;
  int line = 0;
};

struct IniSection {
  std::string kind;      // lower case: "remote", "account", "machine"
  std::string argument;  // as written; empty for "[remote]"
  int line = 0;
  std::vector<IniEntry> entries;
};

// The sections of text. A line that is neither a comment, a section nor `name = value`, and a
// setting before the first section, are errors whose message starts with "file:line: ".
Result<std::vector<IniSection>> ParseIni(std::string_view text, const std::string& file);

// "file:line: "
std::string IniWhere(const std::string& file, int line);

// yes/no, true/false, on/off, 1/0 in any letter case.
bool ParseIniBool(const std::string& value, bool* out);

}  // namespace remote
