// The tools' common command-line rules: help, version, unknown options, "--".
#include "platform/settings/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace settings {
namespace {

// What one run leaves behind: the exit status (nullopt when the tool would go on), both output
// streams, and the values the options and operands received.
struct Outcome {
  std::optional<int> exit;
  std::string out, err;
  std::vector<std::string> operands;
  bool flag = false;
  std::string value;
};

// Runs one command line through a small tool with a flag, an option with a value and a list of
// operands. CLI11 stores the results through references to the members of run, so run has to stay
// in place until parsing is done.
Outcome Parse(std::vector<const char*> args) {
  ToolCommandLine line("tool", "Usage: tool [--flag] [--value V] WORD...\n");
  Outcome run;
  line.app().add_flag("--flag", run.flag);
  line.app().add_option("--value", run.value);
  line.app().add_option("words", run.operands);
  // Parse skips argv[0], so without a program name the first real argument would be lost. It goes
  // by argc alone, so no closing null pointer is added.
  args.insert(args.begin(), "tool");
  std::ostringstream out, err;
  run.exit = line.Parse(static_cast<int>(args.size()), args.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(ToolCommandLine, HelpAndVersionEndTheRunWithStatusZero) {
  // "-?" reaches CLI11 as "--help", because ParseOnly rewrites it. The operand "a" in front shows
  // that help need not come first.
  for (const char* help : {"--help", "-h", "-?"}) {
    Outcome run = Parse({"a", help});
    EXPECT_EQ(run.exit, 0) << help;
    EXPECT_EQ(run.out, "Usage: tool [--flag] [--value V] WORD...\n") << help;
    EXPECT_EQ(run.err, "") << help;
  }
  Outcome run = Parse({"--version"});
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, std::string("tool (Vantoro) ") + VantoroVersion() + "\n");
}

TEST(ToolCommandLine, UnknownOrMalformedOptionsAreRefusedWithStatusTwo) {
  struct Row {
    std::vector<const char*> args;
    // Null where the wording derives from a CLI11 exception; then only the "tool: " prefix and the
    // hint are checked.
    const char* err;
  };
  const Row rows[] = {
      {{"a", "--frob"}, "tool: unknown option '--frob'\nTry 'tool --help'.\n"},
      {{"-x", "a"}, "tool: unknown option '-x'\nTry 'tool --help'.\n"},
      {{"--flag=maybe"}, nullptr},
      {{"--value"}, nullptr},
  };
  for (const Row& row : rows) {
    Outcome run = Parse(row.args);
    EXPECT_EQ(run.exit, 2) << row.args[0];
    EXPECT_EQ(run.out, "") << row.args[0];
    if (row.err) EXPECT_EQ(run.err, row.err);
    else EXPECT_EQ(run.err.rfind("tool: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'tool --help'."), std::string::npos) << run.err;
  }
}

TEST(ToolCommandLine, OptionsAndOperandsInAnyOrderAndOperandsAfterDoubleDash) {
  // After "--", ParseOnly stops rewriting "-?", so it arrives as an operand exactly as typed, and
  // "--help" prints nothing.
  Outcome run = Parse({"a", "--value", "v 1", "b", "--flag", "--", "--help", "-?"});
  ASSERT_EQ(run.exit, std::nullopt) << run.err;
  EXPECT_TRUE(run.flag);
  EXPECT_EQ(run.value, "v 1");
  EXPECT_EQ(run.operands, (std::vector<std::string>{"a", "b", "--help", "-?"}));
  Outcome equals = Parse({"--value=x"});
  ASSERT_EQ(equals.exit, std::nullopt) << equals.err;
  EXPECT_EQ(equals.value, "x");
  // An empty value is a value: "--name=" restores a default in vantoro-remote configure.
  for (std::vector<const char*> args : {std::vector<const char*>{"--value="}, std::vector<const char*>{"--value", ""}}) {
    ToolCommandLine line("tool", "");
    // Starts as "unset" so that an empty result proves the option wrote to it. The first form,
    // "--value=", is split by ParseOnly into "--value" and an empty word, which is what the second
    // form passes directly.
    std::string value = "unset";
    CLI::Option* option = line.app().add_option("--value", value);
    args.insert(args.begin(), "tool");
    std::ostringstream out, err;
    ASSERT_EQ(line.Parse(static_cast<int>(args.size()), args.data(), out, err), std::nullopt) << err.str();
    EXPECT_EQ(option->count(), 1u) << args[1];
    EXPECT_EQ(value, "") << args[1];
  }
}

}  // namespace
}  // namespace settings
