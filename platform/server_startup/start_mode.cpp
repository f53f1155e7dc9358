/*
 * Turns the command line into one start mode. Each argument is compared with the known switch
 * names, the matches are collected as flags, and the flags are then ranked, so the order of the
 * arguments has no effect.
 */
#include "platform/server_startup/start_mode.h"

#include <cctype>
#include <cstring>

bool IsSwitch(const std::string& argument, const char* name) {
  if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) return false;
  size_t length = std::strlen(name);
  // Exactly one prefix character is dropped: "--regserver" leaves 10 characters against the 9 of
  // REGSERVER and fails. Equal lengths also keep the index i + 1 below inside the argument.
  if (argument.size() - 1 != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::toupper(static_cast<unsigned char>(argument[i + 1])) != std::toupper(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

TStartMode StartModeFromArguments(const std::vector<std::string>& arguments) {
  bool automation = false, reg = false, unreg = false;
  for (const auto& argument : arguments) {
    if (IsSwitch(argument, "AUTOMATION") || IsSwitch(argument, "EMBEDDING")) automation = true;
    if (IsSwitch(argument, "REGSERVER")) reg = true;
    if (IsSwitch(argument, "UNREGSERVER")) unreg = true;
  }
  // With both "/unregserver" and "/regserver" given, two flags are set and the earlier test here
  // decides: smRegServer.
  if (automation) return TStartMode::smAutomation;
  if (reg) return TStartMode::smRegServer;
  if (unreg) return TStartMode::smUnregServer;
  return TStartMode::smStandalone;
}

const char* StartModeName(TStartMode mode) {
  switch (mode) {
    case TStartMode::smStandalone: return "normal";
    case TStartMode::smAutomation: return "automation";
    case TStartMode::smRegServer: return "register";
    case TStartMode::smUnregServer: return "unregister";
  }
  return "?";
}
