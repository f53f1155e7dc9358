/*
 * Builds the settings in layers: the struct's defaults, then the entries of the file, then two
 * environment variables, each layer overwriting single fields. Parsing and loading work on local
 * copies and return at the first error, so a caller gets a complete set or an error, but no
 * half-applied values. File entries and variables share one range limit and one wording for a bad
 * number.
 */
#include "platform/activation/service/activation_settings.h"

#include <cstdlib>

#include "platform/activation/protocol/runtime_files.h"
#include "platform/settings/settings_file.h"
#include "platform/settings/xdg.h"

namespace activation::service {

namespace {

// One hour. It fits an int, so the casts from long below cannot lose anything once the range check
// has passed.
constexpr long kMaxMs = 3600000;
constexpr size_t kMaxFileSize = 64 * 1024;

// Returns a pointer into s, valid only as long as s lives, or null for an unknown name. The
// comparison is exact, so entry names must arrive in lower case.
int* Field(ActivationSettings& s, std::string_view name) {
  if (name == "launch-timeout-ms") return &s.launchTimeoutMs;
  if (name == "restart-grace-ms") return &s.restartGraceMs;
  return nullptr;
}

std::string MsRule(const std::string& name, std::string_view value) {
  return name + " must be whole milliseconds from 1 to " + std::to_string(kMaxMs) + ", not \"" + std::string(value) +
         "\"";
}

}  // namespace

Result<ActivationSettings> ParseActivationSettings(std::string_view text, const std::string& origin,
                                                   ActivationSettings settings) {
  settings::ParseOutcome parsed = settings::Parse(text, origin);
  if (!parsed.text) return MakeError(E_INVALIDARG, parsed.error);
  // The file has no sections: every setting stands before the first one.
  if (!parsed.text->sections.empty()) {
    const settings::Section& s = parsed.text->sections.front();
    return MakeError(E_INVALIDARG, settings::Where(origin, s.line) + "unknown section [" + s.kind +
                                       (s.argument.empty() ? "" : " " + s.argument) + "]");
  }
  for (const settings::Entry& entry : parsed.text->preamble.entries) {
    const std::string where = settings::Where(origin, entry.line);
    // Points into the by-value parameter, so the caller's settings stay unchanged. A repeated name
    // writes the same field again, and the later line wins.
    int* field = Field(settings, entry.name);
    if (!field) return MakeError(E_INVALIDARG, where + "unknown setting \"" + entry.name + "\"");
    std::optional<long> ms = entry.Number(1, kMaxMs);
    if (!ms) return MakeError(E_INVALIDARG, where + MsRule(entry.name, entry.value));
    *field = static_cast<int>(*ms);
  }
  return settings;
}

std::string ActivationSettingsFile() {
  return settings::VantoroDirectory(settings::XdgBase::kConfig) + "/activation.conf";
}

Result<ActivationSettings> LoadActivationSettings() {
  ActivationSettings settings;
  std::string file = ActivationSettingsFile();
  Result<std::optional<std::string>> text = protocol::ReadSmallFile(file, kMaxFileSize);
  // A read error ends the load; a successful result that holds no text keeps the defaults.
  if (!text) return text.error();
  if (text.value()) {
    Result<ActivationSettings> parsed = ParseActivationSettings(*text.value(), file, settings);
    if (!parsed) return parsed;
    settings = parsed.value();
  }
  struct Variable {
    const char* name;
    int* field;
  };
  // Runs after the file so that a variable replaces the file's value: 700 in the file and 1200 in
  // the variable give 1200. An unset variable leaves its field alone, while one set to empty text
  // is still parsed.
  for (Variable v : {Variable{"VANTORO_LAUNCH_TIMEOUT_MS", &settings.launchTimeoutMs},
                     Variable{"VANTORO_RESTART_GRACE_MS", &settings.restartGraceMs}}) {
    const char* value = std::getenv(v.name);
    if (!value) continue;
    std::optional<long> ms = settings::ParseNumber(value, 1, kMaxMs);
    if (!ms) return MakeError(E_INVALIDARG, MsRule(v.name, value));
    *v.field = static_cast<int>(*ms);
  }
  return settings;
}

}  // namespace activation::service
