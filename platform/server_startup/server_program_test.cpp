/*
 * Checks which arguments count as a request for help, and that such a request ends the run before
 * the application starts. Both tests build a main-style argument array from plain strings, and the
 * second captures standard output around the call.
 */
#include "platform/server_startup/server_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/application.h"

namespace {

// argv as main gets it: the program name first, then the arguments, then a null pointer.
struct Argv {
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    // Inserted before the pointers are taken: a later change to the vector could move the strings
    // and leave the pointers dangling. A copied Argv would still point into the original's
    // strings.
    strings.insert(strings.begin(), "server");
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  // Leaves out the closing null pointer: {"--help"} gives 2.
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

TEST(ServerProgram, WhichArgumentsAskForHelp) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool help;
  } rows[] = {
      {"no arguments", {}, false},
      {"long option", {"--help"}, true},
      {"short option", {"-h"}, true},
      {"question mark", {"-?"}, true},
      {"slash question mark", {"/?"}, true},
      {"after a switch", {"/regserver", "--help"}, true},
      {"upper case is not help", {"--HELP"}, false},
      {"slash h is not help", {"/h"}, false},
      {"a server switch", {"-Embedding"}, false},
  };
  for (const auto& row : rows) {
    Argv args(row.args);
    EXPECT_EQ(WantsHelp(args.argc(), args.argv()), row.help) << row.name;
  }
}

TEST(ServerProgram, HelpPrintsTheUsageWithoutStartingTheApplication) {
  Argv args({"--help"});
  bool formsCreated = false;
  testing::internal::CaptureStdout();
  // The callback only sets a flag, so a flag still false shows that no forms were requested.
  const int status = RunServerProgram(args.argc(), args.argv(), "Usage: server\n", [&] { formsCreated = true; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Usage: server\n");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(formsCreated);
  EXPECT_FALSE(Application.Initialized());
}

}  // namespace
