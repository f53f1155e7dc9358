#include "platform/remote/ini_text.h"

namespace remote {

namespace {

Result<void> CheckNames(const IniSection& section, const std::string& file) {
  for (const IniEntry& e : section.entries)
    if (e.name.empty()) return MakeError(E_INVALIDARG, IniWhere(file, e.line) + "a setting needs a name");
  return {};
}

}  // namespace

Result<std::vector<IniSection>> ParseIni(std::string_view text, const std::string& file) {
  settings::ParseOutcome parsed = settings::Parse(text, file);
  if (!parsed.text) return MakeError(E_INVALIDARG, parsed.error);
  if (!parsed.text->preamble.entries.empty())
    return MakeError(E_INVALIDARG,
                     IniWhere(file, parsed.text->preamble.entries.front().line) + "a setting must follow a section name");
  for (const IniSection& section : parsed.text->sections) {
    if (section.kind.empty()) return MakeError(E_INVALIDARG, IniWhere(file, section.line) + "empty section name");
    TRY(CheckNames(section, file));
  }
  return std::move(parsed.text->sections);
}

Result<std::vector<IniEntry>> ParseIniWithoutSections(std::string_view text, const std::string& file) {
  settings::ParseOutcome parsed = settings::Parse(text, file);
  if (!parsed.text) return MakeError(E_INVALIDARG, parsed.error);
  if (!parsed.text->sections.empty())
    return MakeError(E_INVALIDARG, IniWhere(file, parsed.text->sections.front().line) + "unexpected section");
  TRY(CheckNames(parsed.text->preamble, file));
  return std::move(parsed.text->preamble.entries);
}

}  // namespace remote
