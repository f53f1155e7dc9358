// The one text form of every settings file of the system (vantoro.conf, activation.conf,
// remote.conf, remote-machines.conf and the head of a login bundle):
//
//   # a comment            blank lines and lines whose first non-blank character is '#' or ';'
//   ; also a comment       are ignored
//   name = value           blanks around names and values are ignored
//   [kind]                 a section, until the next one; blanks inside the brackets are ignored
//   [kind argument]        a section with an argument (an account, a machine)
//
// Section kinds and setting names ignore letter case (they are kept in lower case); arguments and
// values keep it. A value is the rest of the line: a '#' inside it is part of it, so a directory
// may hold one. Only the values that can never hold a '#' (numbers, yes/no; see Number and YesNo)
// may be followed by a "# comment". Settings before the first section belong to no section; what
// each file accepts there, and which sections and names it knows, is the file's own rule.
//
// Every message starts with "file:line: ". Thread: any; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

struct Entry {
  std::string name;  // lower case
  std::string value;
  int line = 0;

  // The value as a whole number from min to max; a trailing "# comment" is allowed.
  std::optional<long> Number(long min, long max) const;
  // The value as yes/no, true/false, on/off or 1/0 in any letter case; a trailing comment is allowed.
  std::optional<bool> YesNo() const;
};

struct Section {
  std::string kind;      // lower case; empty for the settings before the first section
  std::string argument;  // as written; empty when the brackets hold one word
  int line = 0;          // 0 for the settings before the first section
  std::vector<Entry> entries;
};

struct SettingsText {
  std::string file;   // as given, for messages
  Section preamble;   // the settings before the first section
  std::vector<Section> sections;
};

// The outcome of Parse: the text, or the message of its first malformed line.
struct ParseOutcome {
  std::optional<SettingsText> text;
  std::string error;  // "file:line: ..." when text is empty
};

// Reads text; file names it in messages. The only malformed lines are a '[' line that does not
// end with ']' and a line that is neither a comment, a section nor "name = value".
ParseOutcome Parse(std::string_view text, const std::string& file);

// "file:line: "
std::string Where(const std::string& file, int line);

// Strict forms of the value rules (no comment): for environment variables and command lines.
std::optional<long> ParseNumber(std::string_view text, long min, long max);
std::optional<bool> ParseYesNo(std::string_view text);

}  // namespace settings
