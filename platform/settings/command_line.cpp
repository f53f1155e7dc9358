#include "platform/settings/command_line.h"

#include <algorithm>
#include <ostream>
#include <vector>

namespace settings {

namespace {

// The first of the words CLI11 left over (CLI11 keeps them in order).
std::string FirstUnknown(const std::vector<std::string>& remaining) {
  for (const std::string& word : remaining)
    if (word.size() > 1 && word[0] == '-') return word;
  return remaining.empty() ? std::string() : remaining.front();
}

}  // namespace

const char* VantoroVersion() { return VANTORO_VERSION; }

ToolCommandLine::ToolCommandLine(std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)), app_(std::string(), name_) {
  app_.set_help_flag("-h,--help");
  app_.set_version_flag("--version", name_ + " (Vantoro) " + VantoroVersion());
  // Unknown words are reported here, in the tools' own words, not by CLI11.
  app_.allow_extras();
}

int ToolCommandLine::Refuse(const std::string& problem, std::ostream& err) const {
  err << name_ << ": " << problem << "\nTry '" << name_ << " --help'.\n";
  return 2;
}

std::optional<int> ToolCommandLine::Parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  return Parse(std::vector<std::string>(argv + 1, argv + argc), out, err);
}

std::optional<int> ToolCommandLine::Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (std::optional<std::string> problem = ParseOnly(args, out)) {
    if (problem->empty()) return 0;
    return Refuse(*problem, err);
  }
  std::vector<std::string> remaining = Leftovers();
  if (!remaining.empty()) {
    const std::string word = FirstUnknown(remaining);
    return Refuse((word.size() > 1 && word[0] == '-' ? "unknown option '" : "unexpected argument '") + word + "'", err);
  }
  return std::nullopt;
}

std::optional<std::string> ToolCommandLine::ParseOnly(const std::vector<std::string>& args, std::ostream& out) {
  // "-?" is the old spelling of --help (CLI11 names cannot hold '?'), and "--name=" gives an empty
  // value (which CLI11 would take for no value at all). CLI11 takes the words last first.
  std::vector<std::string> words;
  bool operandsOnly = false;
  for (const std::string& arg : args) {
    if (arg == "--") operandsOnly = true;
    if (!operandsOnly && arg == "-?") {
      words.push_back("--help");
    } else if (!operandsOnly && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' &&
               arg.find('=') == arg.size() - 1) {
      words.push_back(arg.substr(0, arg.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(arg);
    }
  }
  std::reverse(words.begin(), words.end());
  try {
    app_.parse(words);
  } catch (const CLI::CallForHelp&) {
    out << help_;
    return std::string();
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return std::string();
  } catch (const CLI::ArgumentMismatch& e) {
    // "--port: 1 required TEXT missing": the option was given without its value.
    const std::string what = e.what();
    const size_t colon = what.find(": ");
    if (colon != std::string::npos && what.find("required", colon) != std::string::npos &&
        what.find("missing", colon) != std::string::npos)
      return what.substr(0, colon) + " needs a value";
    return what;
  } catch (const CLI::ParseError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::vector<std::string> ToolCommandLine::Leftovers(bool keepDoubleDash) const {
  // CLI11 keeps the "--" it read among the leftovers, where it stood.
  std::vector<std::string> remaining;
  for (std::string& word : app_.remaining(true))
    if (keepDoubleDash || word != "--") remaining.push_back(std::move(word));
  return remaining;
}

}  // namespace settings
