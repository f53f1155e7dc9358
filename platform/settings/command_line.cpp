#include "platform/settings/command_line.h"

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
  // "-?" is the old spelling of --help; CLI11 names cannot hold '?'.
  std::vector<std::string> words;
  bool operandsOnly = false;
  for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") operandsOnly = true;
    if (!operandsOnly && word == "-?") words[static_cast<size_t>(argc - 1 - i)] = "--help";
  }
  try {
    app_.parse(words);
  } catch (const CLI::CallForHelp&) {
    out << help_;
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    return Refuse(e.what(), err);
  }
  // CLI11 keeps the "--" it read among the leftovers; it is no unknown word.
  std::vector<std::string> remaining;
  for (std::string& word : app_.remaining())
    if (word != "--") remaining.push_back(std::move(word));
  if (!remaining.empty()) {
    const std::string word = FirstUnknown(remaining);
    return Refuse((word.size() > 1 && word[0] == '-' ? "unknown option '" : "unexpected argument '") + word + "'", err);
  }
  return std::nullopt;
}

}  // namespace settings
