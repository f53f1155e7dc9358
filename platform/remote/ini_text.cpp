#include "platform/remote/ini_text.h"

#include <cctype>

namespace remote {

namespace {

std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string IniWhere(const std::string& file, int line) { return file + ":" + std::to_string(line) + ": "; }

bool ParseIniBool(const std::string& value, bool* out) {
  const std::string v = Lower(value);
  if (v == "yes" || v == "true" || v == "on" || v == "1") {
    *out = true;
    return true;
  }
  if (v == "no" || v == "false" || v == "off" || v == "0") {
    *out = false;
    return true;
  }
  return false;
}

Result<std::vector<IniSection>> ParseIni(std::string_view text, const std::string& file) {
  std::vector<IniSection> sections;
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return MakeError(E_INVALIDARG, IniWhere(file, number) + "a section name must end with ']'");
      const std::string inner = Trim(std::string_view(line).substr(1, line.size() - 2));
      if (inner.empty()) return MakeError(E_INVALIDARG, IniWhere(file, number) + "empty section name");
      IniSection section;
      size_t blank = inner.find_first_of(" \t");
      section.kind = Lower(inner.substr(0, blank));
      if (blank != std::string::npos) section.argument = Trim(std::string_view(inner).substr(blank));
      section.line = number;
      sections.push_back(std::move(section));
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos)
      return MakeError(E_INVALIDARG, IniWhere(file, number) + "expected 'name = value' or '[section]'");
    if (sections.empty())
      return MakeError(E_INVALIDARG, IniWhere(file, number) + "a setting must follow a section name");
    IniEntry entry{Lower(Trim(std::string_view(line).substr(0, equals))), Trim(std::string_view(line).substr(equals + 1)),
                   number};
    if (entry.name.empty()) return MakeError(E_INVALIDARG, IniWhere(file, number) + "a setting needs a name");
    sections.back().entries.push_back(std::move(entry));
  }
  return sections;
}

}  // namespace remote
