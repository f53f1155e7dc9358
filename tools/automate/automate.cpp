/*
 * Parses the words, answers version and help requests itself, and otherwise runs the command for
 * the verb, whose return value becomes the exit status. Words that do not parse give the reason
 * and a usage text on the error stream.
 */
#include "tools/automate/automate.h"

#include "tools/automate/call_command.h"
#include "tools/automate/info_command.h"
#include "tools/automate/list_command.h"
#include "platform/rpc/apartment.h"
#include "tools/automate/session_command.h"
#include "tools/automate/watch_command.h"

int RunAutomate(std::span<const std::string> words, Environment& env) {
  Result<CommandLine> parsed = ParseCommandLine(words);
  if (!parsed) {
    // The verb, when one was given, selects the usage shown.
    Verb verb = Verb::kCall;
    // Skips options and stops at the first other word, so "--typed watch" shows the usage of watch
    // and a ProgID leaves that of a call.
    for (const std::string& w : words) {
      if (w == "watch") verb = Verb::kWatch;
      else if (w == "session") verb = Verb::kSession;
      else if (w == "info") verb = Verb::kInfo;
      else if (w == "list") verb = Verb::kList;
      else if (w.rfind("-", 0) == 0) continue;
      break;
    }
    *env.err << "automate: " << parsed.error().message << "\n" << UsageText(verb);
    env.err->flush();
    return kExitUsage;
  }
  const CommandLine& command = parsed.value();
  if (!command.version.empty()) {
    *env.out << command.version;
    env.out->flush();
    return kExitOk;
  }
  if (command.help) {
    *env.out << UsageText(command.verb);
    env.out->flush();
    return kExitOk;
  }
  // Set before the dispatch, so that it is in force when the command makes its calls.
  if (command.timeoutMs) CoSetCallTimeout(*command.timeoutMs);
  switch (command.verb) {
    case Verb::kList: return RunListCommand(env);
    case Verb::kWatch: return RunWatchCommand(command, env);
    case Verb::kSession: return RunSessionCommand(command, env);
    case Verb::kInfo: return RunInfoCommand(command, env);
    case Verb::kCall: break;
  }
  return RunCallCommand(command, env);
}
