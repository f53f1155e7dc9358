// comreg: reads and edits the current user's registry (HKEY_CLASSES_ROOT) from the command line.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/key_path.h"
#include "platform/registry/registry.h"
#include "platform/settings/command_line.h"

namespace {

// Exit statuses of the commands; the status 2 that the help text lists for a bad command line
// comes out of Usage instead.
constexpr int kOk = 0;
constexpr int kFailed = 1;

constexpr char kHelp[] =
    "Usage: comreg COMMAND [ARGUMENTS]\n"
    "Reads and edits the current user's registry (HKEY_CLASSES_ROOT).\n"
    "\n"
    "Commands:\n"
    "  query KEY       print the default value of KEY\n"
    "  list [KEY]      print the subkeys of KEY (the root without KEY), one per line\n"
    "  export [KEY]    print KEY and everything below it (all keys without KEY) as registry text\n"
    "  set KEY VALUE   set the default value of KEY, creating missing keys\n"
    "  delete KEY      delete KEY; a key with subkeys is refused\n"
    "  path            print the registry file's path\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "\n"
    "KEY is a path such as CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32, with an\n"
    "optional HKEY_CLASSES_ROOT\\ in front; letter case does not matter.\n"
    "The registry is $XDG_DATA_HOME/vantoro/registry.reg ($HOME/.local/share without XDG_DATA_HOME).\n"
    "\n"
    "Exit status: 0 on success; 1 when the key is missing, query finds no value, or the registry\n"
    "cannot be read or written; 2 for a bad command line.\n";

// The object is built on the first call and shared from then on, so main can register its options
// on it and Usage can refuse through the same one without being handed it.
settings::ToolCommandLine& CommandLine() {
  static settings::ToolCommandLine line("comreg", kHelp);
  return line;
}

int Usage(const std::string& problem) { return CommandLine().Refuse(problem, std::cerr); }

int Fail(const Error& error) {
  std::cerr << "comreg: " << error.message << "\n";
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Must come before Parse, which fills args through this binding with the command word and its
  // operands.
  CommandLine().app().add_option("words", args);
  // A value here means the run is already over, after --help for instance, and is the exit status
  // to return.
  if (std::optional<int> done = CommandLine().Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (args.empty()) return Usage("no command given");
  const std::string command = args[0];
  if (command == "help") {
    std::cout << kHelp;
    return kOk;
  }

  // The check for empty args above keeps this unsigned subtraction from wrapping. For "set KEY
  // VALUE" args has three words, so operands is 2 and wants(2, 2) holds.
  const size_t operands = args.size() - 1;
  auto wants = [&](size_t least, size_t most) { return operands >= least && operands <= most; };
  // Without an operand the key is the empty string, which list and export pass on to mean the
  // root. The count is checked later, in each command's branch.
  const std::string key = operands >= 1 ? std::string(StripRootPrefix(args[1])) : std::string();

  auto registry = Registry::ForUser();
  if (!registry) return Fail(registry.error());
  const Registry& store = registry.value();

  if (command == "query") {
    if (!wants(1, 1)) return Usage("query needs exactly one KEY");
    // The result has two layers: the outer one fails with an error, the inner one is empty when
    // there is no default value. Both end in status 1, with different messages.
    auto value = store.QueryValue(key);
    if (!value) return Fail(value.error());
    if (!value.value()) {
      // An empty key stands for the root, so its name is printed to keep the message readable.
      std::cerr << "comreg: " << (key.empty() ? std::string(kClassesRootName) : key) << " has no default value\n";
      return kFailed;
    }
    std::cout << *value.value() << "\n";
    return kOk;
  }
  if (command == "list") {
    if (!wants(0, 1)) return Usage("list takes at most one KEY");
    auto names = store.EnumKeys(key);
    if (!names) return Fail(names.error());
    for (const auto& name : names.value()) std::cout << name << "\n";
    return kOk;
  }
  if (command == "export") {
    if (!wants(0, 1)) return Usage("export takes at most one KEY");
    auto text = store.Export(key);
    if (!text) return Fail(text.error());
    // The text goes out as it is, with no line end added, so redirected output holds just what
    // Export returned.
    std::cout << text.value();
    return kOk;
  }
  if (command == "set") {
    if (!wants(2, 2)) return Usage("set needs a KEY and a VALUE");
    // Reading args[2] relies on the operand count checked just above.
    auto written = store.SetValue(key, args[2]);
    return written ? kOk : Fail(written.error());
  }
  if (command == "delete") {
    if (!wants(1, 1)) return Usage("delete needs exactly one KEY");
    auto deleted = store.DeleteKey(key);
    return deleted ? kOk : Fail(deleted.error());
  }
  if (command == "path") {
    if (!wants(0, 0)) return Usage("path takes no arguments");
    std::cout << store.file() << "\n";
    return kOk;
  }
  // Each branch above returns, so this is reached only when the word matched no command.
  return Usage("unknown command '" + command + "'");
}
