// The command line of every tool, parsed with CLI11 the same way: --help (also -h and -?) prints
// the tool's own usage text on standard output, --version prints "NAME (Vantoro) VERSION", and an
// unknown option or a malformed one is refused on standard error with "NAME: ..." and
// "Try 'NAME --help'." and exit status 2. "--" ends the options: what follows is an operand even
// when it starts with '-'.
//
// The tool declares its options and operands on app() before Parse, and checks the number of its
// operands itself (its messages name them). Thread: the caller's.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace settings {

// The version of the system the tools belong to.
const char* VantoroVersion();

class ToolCommandLine {
 public:
  // help is the full text --help prints; it should name --help and --version.
  ToolCommandLine(std::string name, std::string help);

  CLI::App& app() { return app_; }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

  // The exit status when the run ends here (help, version, refusal), else nullopt.
  std::optional<int> Parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
  // The same for the words after the program name.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // For tools that word their own refusals of unknown words: parses only. nullopt when the words
  // parsed; "" when help or the version was printed; else the problem. Leftovers() are then the
  // words no option or operand took, in order (also those of subcommands), with the "--" that
  // ended the options when asked for. A tool whose operands must reach it verbatim (CLI11 splits
  // "[a,b]" given to a list of operands) declares none and takes them from here.
  std::optional<std::string> ParseOnly(const std::vector<std::string>& args, std::ostream& out);
  std::vector<std::string> Leftovers(bool keepDoubleDash = false) const;

  // Writes "NAME: problem" and the hint to err; returns 2.
  int Refuse(const std::string& problem, std::ostream& err) const;

 private:
  std::string name_;
  std::string help_;
  CLI::App app_;
};

}  // namespace settings
