/*
 * Reads settings text line by line into sections of name and value entries, and converts single
 * values to numbers or yes/no on request. Parsing keeps every value as text; a trailing comment is
 * cut only when an entry is asked for a number or a yes/no. The first malformed line ends the
 * parse with a message and no partial result. Repeated names and sections are all kept, in file
 * order.
 */
#include "platform/settings/settings_file.h"

#include <cctype>

namespace settings {

namespace {

// Returns a view into the same characters, so the caller's text must outlive it. The carriage
// return counts as space, which is how CRLF files are read.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A number or yes/no cannot hold '#', so one ends it: "500 # half a second".
std::string_view WithoutComment(std::string_view value) {
  if (size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
  return Trim(value);
}

}  // namespace

std::string Where(const std::string& file, int line) { return file + ":" + std::to_string(line) + ": "; }

std::optional<long> ParseNumber(std::string_view text, long min, long max) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    // Digits only: a sign, a decimal point or a blank between digits refuses the whole text.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so with a maximum of 1000 a long row of nines is refused at the
    // fourth.
    if (value > max) return std::nullopt;
  }
  if (value < min) return std::nullopt;
  return value;
}

std::optional<bool> ParseYesNo(std::string_view text) {
  const std::string v = Lower(Trim(text));
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

std::optional<long> Entry::Number(long min, long max) const { return ParseNumber(WithoutComment(value), min, max); }

std::optional<bool> Entry::YesNo() const { return ParseYesNo(WithoutComment(value)); }

ParseOutcome Parse(std::string_view text, const std::string& file) {
  SettingsText out;
  out.file = file;
  // Points at the section that receives the next entries, at first the preamble.
  Section* current = &out.preamble;
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // This also refuses a lone "[", so the line has at least two characters when 2 is subtracted
      // from its size below.
      if (line.back() != ']') return {std::nullopt, Where(file, number) + "a section name must end with ']'"};
      const std::string_view inner = Trim(line.substr(1, line.size() - 2));
      Section section;
      const size_t blank = inner.find_first_of(" \t");
      section.kind = Lower(inner.substr(0, blank));
      if (blank != std::string_view::npos) section.argument = std::string(Trim(inner.substr(blank)));
      section.line = number;
      out.sections.push_back(std::move(section));
      // Set again after every push_back, since growing the vector can move the sections and leave
      // the old pointer dangling.
      current = &out.sections.back();
      continue;
    }
    // Only the first '=' splits: "x = a=b" gives the name "x" and the value "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return {std::nullopt, Where(file, number) + "expected 'name = value' or '[section]'"};
    current->entries.push_back(
        Entry{Lower(Trim(line.substr(0, equals))), std::string(Trim(line.substr(equals + 1))), number});
  }
  return {std::move(out), {}};
}

}  // namespace settings
