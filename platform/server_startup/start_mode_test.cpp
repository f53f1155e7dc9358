/*
 * Runs a table of command lines through the mode selection and compares the result with the
 * expected mode. The rows cover prefixes, letter case, near misses, precedence and unrelated
 * arguments.
 */
#include "platform/server_startup/start_mode.h"

#include <gtest/gtest.h>

namespace {

// The near misses fail on length: after the prefix, "/REGSERVERX" has 10 letters and "/REGSERVE"
// 8, against 9 in the switch name. A bare "/" or "-" is refused earlier, for being shorter than
// two characters.
TEST(StartMode, SwitchesAndTheirPrecedence) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    TStartMode mode;
  } rows[] = {
      {"no arguments", {}, TStartMode::smStandalone},
      {"slash lower case", {"/regserver"}, TStartMode::smRegServer},
      {"hyphen mixed case", {"-RegServer"}, TStartMode::smRegServer},
      {"slash upper case", {"/REGSERVER"}, TStartMode::smRegServer},
      {"more letters is no switch", {"/REGSERVERX"}, TStartMode::smStandalone},
      {"fewer letters is no switch", {"/REGSERVE"}, TStartMode::smStandalone},
      {"no prefix is no switch", {"regserver"}, TStartMode::smStandalone},
      {"double hyphen is no switch", {"--regserver"}, TStartMode::smStandalone},
      {"unregister", {"-unregserver"}, TStartMode::smUnregServer},
      {"embedding", {"-Embedding"}, TStartMode::smAutomation},
      {"automation", {"/automation"}, TStartMode::smAutomation},
      {"embedding wins over regserver", {"/REGSERVER", "/EMBEDDING"}, TStartMode::smAutomation},
      {"regserver wins over unregserver", {"/unregserver", "/regserver"}, TStartMode::smRegServer},
      {"other arguments are ignored", {"foo", "-x", "/unregserver", "bar"}, TStartMode::smUnregServer},
      {"bare prefix", {"/", "-"}, TStartMode::smStandalone},
  };
  // Modes are compared by name, so a failure prints "register" rather than a number. This works
  // only while each mode has a name of its own. The std::string on one side makes it a comparison
  // of text, not of pointers.
  for (const auto& row : rows)
    EXPECT_EQ(StartModeName(StartModeFromArguments(row.args)), std::string(StartModeName(row.mode))) << row.name;
}

}  // namespace
