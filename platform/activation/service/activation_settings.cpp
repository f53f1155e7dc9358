#include "platform/activation/service/activation_settings.h"

#include <cstdlib>

#include "platform/activation/protocol/runtime_files.h"

namespace activation::service {

namespace {

constexpr long kMaxMs = 3600000;
constexpr size_t kMaxFileSize = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool ParseMs(std::string_view text, int* out) {
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxMs) return false;
  *out = static_cast<int>(value);
  return true;
}

int* Field(ActivationSettings& s, std::string_view name) {
  if (name == "launch-timeout-ms") return &s.launchTimeoutMs;
  if (name == "restart-grace-ms") return &s.restartGraceMs;
  return nullptr;
}

}  // namespace

Result<ActivationSettings> ParseActivationSettings(std::string_view text, const std::string& origin,
                                                   ActivationSettings settings) {
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    std::string where = origin + ":" + std::to_string(lineNumber);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return MakeError(E_INVALIDARG, where + ": expected \"name = value\"");
    std::string_view name = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    int* field = Field(settings, name);
    if (!field) return MakeError(E_INVALIDARG, where + ": unknown setting \"" + std::string(name) + "\"");
    if (!ParseMs(value, field))
      return MakeError(E_INVALIDARG, where + ": " + std::string(name) + " must be whole milliseconds from 1 to " +
                                         std::to_string(kMaxMs) + ", not \"" + std::string(value) + "\"");
  }
  return settings;
}

std::string ActivationSettingsFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "") + "/.config";
  }
  return base + "/vantoro/activation.conf";
}

Result<ActivationSettings> LoadActivationSettings() {
  ActivationSettings settings;
  std::string file = ActivationSettingsFile();
  Result<std::optional<std::string>> text = protocol::ReadSmallFile(file, kMaxFileSize);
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
  for (Variable v : {Variable{"VANTORO_LAUNCH_TIMEOUT_MS", &settings.launchTimeoutMs},
                     Variable{"VANTORO_RESTART_GRACE_MS", &settings.restartGraceMs}}) {
    const char* value = std::getenv(v.name);
    if (!value) continue;
    if (!ParseMs(Trim(value), v.field))
      return MakeError(E_INVALIDARG, std::string(v.name) + " must be whole milliseconds from 1 to " +
                                         std::to_string(kMaxMs) + ", not \"" + value + "\"");
  }
  return settings;
}

}  // namespace activation::service
