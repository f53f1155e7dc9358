// automate's command line: which form was asked for, with its target, method, arguments and
// options. Parsing only looks at the words; the target is resolved and the arguments are parsed as
// JSON later, by the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/com/result.h"
#include "tools/automate/result_printer.h"

enum class Verb { kCall, kWatch, kSession, kInfo, kList };

// How the object is obtained, as the clients' connect kinds do it.
enum class ConnectMode {
  kRunningOrNew,     // the running object, else a new one (the default)
  kNewInstance,      // --new: always a new object
  kRunningInstance,  // --running: only the running object
};

struct CommandLine {
  Verb verb = Verb::kCall;
  bool help = false;  // --help: print the form's usage and do nothing else
  std::string version;  // --version: the line to print, doing nothing else
  ConnectMode mode = ConnectMode::kRunningOrNew;
  ValueForm form = ValueForm::kPlain;
  std::string target;              // ProgID or {CLSID}
  std::string method;              // kCall only
  std::vector<std::string> args;   // kCall only: one JSON literal each
  std::optional<uint64_t> count;   // kWatch only: stop after this many events
  // --machine HOST: a new object on that machine (CoCreateInstanceEx with the remote-server
  // context), never the running object table; mode is then kNewInstance. Empty: this machine.
  std::string machine;
  // info --served: only whether a running server of this user offers the class's class object;
  // nothing is started and no object is obtained.
  bool served = false;
  // --json: a failure of a one-shot call is one JSON line on standard error, as a session writes it.
  bool json = false;
  // --timeout SECONDS: the deadline of every call the command makes, in milliseconds; unset: the
  // apartment's (30 s, or VANTORO_CALL_TIMEOUT_MS).
  std::optional<uint32_t> timeoutMs;
};

// Parses the words after the program name. Options may stand anywhere before "--"; a word after
// "--" is always an argument. A failure (E_INVALIDARG) carries a one-line reason; the caller
// prints it with the usage of the form and exits 2.
Result<CommandLine> ParseCommandLine(std::span<const std::string> words);

// The usage text of a form (the general text for kCall names every form).
std::string UsageText(Verb verb);
