// The start mode of an automation server, fixed once from the command line.
#pragma once

#include <string>
#include <vector>

enum class TStartMode {
  smStandalone,   // started by a user; runs until its window is closed
  smAutomation,   // started by COM ("-Embedding" or "-Automation"); ends with its last object
  smRegServer,    // writes its registration and ends
  smUnregServer,  // removes its registration and ends
};

// An argument is a switch when it starts with '-' or '/' and the rest equals a switch name,
// ignoring letter case; the whole rest must match. Whatever the order, AUTOMATION or EMBEDDING
// wins over REGSERVER, which wins over UNREGSERVER. Other arguments are ignored.
TStartMode StartModeFromArguments(const std::vector<std::string>& arguments);

// True when `argument` is the switch `name` ("-RegServer" and "/regserver" are REGSERVER).
bool IsSwitch(const std::string& argument, const char* name);

const char* StartModeName(TStartMode mode);
