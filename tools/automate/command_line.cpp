/*
 * Turns the words after the program name into a checked CommandLine, and holds the usage text of
 * each form. Parsing runs in stages: the option library takes the options it knows, the leftover
 * words are sorted into unknown options and positional words, the numeric options are converted,
 * and only then is the verb read and the combination of options judged. This order lets options
 * stand before or after the words they affect. Errors are returned at the first problem found, so
 * the order of the checks decides which message a user sees when several apply.
 */
#include "tools/automate/command_line.h"

#include <cctype>
#include <charconv>
#include <sstream>

#include "platform/settings/command_line.h"

namespace {

// Gives the word a user typed for a verb, for use in messages. kCall has no word of its own on the
// command line, so it leaves the switch and shares the final return, which also gives the function
// a value on every path.
const char* VerbName(Verb verb) {
  switch (verb) {
    case Verb::kWatch: return "watch";
    case Verb::kSession: return "session";
    case Verb::kInfo: return "info";
    case Verb::kList: return "list";
    case Verb::kCall: break;
  }
  return "call";
}

Error Usage(std::string message) { return MakeError(E_INVALIDARG, std::move(message)); }

}  // namespace

Result<CommandLine> ParseCommandLine(std::span<const std::string> words) {
  CommandLine cl;
  std::vector<std::string> positional;
  // These flags stay outside the result because whether they are allowed depends on the verb and
  // on each other, and neither is known until all words have been read.
  bool sawNew = false, sawRunning = false, sawTyped = false, sawServed = false;
  // The numbers are taken as text so that the checks below can insist on the whole word being a
  // number and can quote it in the message.
  std::string countText, timeoutText;
  settings::ToolCommandLine line("automate", UsageText(Verb::kCall));
  CLI::App& app = line.app();
  // Each form has its own usage text: --help is a plain flag here, printed by the caller.
  app.set_help_flag();
  app.add_flag("-h,--help", cl.help);
  app.add_flag("--new", sawNew);
  app.add_flag("--running", sawRunning);
  app.add_flag("--served", sawServed);
  app.add_flag("--typed", sawTyped);
  app.add_flag("--json", cl.json);
  CLI::Option* timeout = app.add_option("--timeout", timeoutText);
  CLI::Option* machine = app.add_option("--machine", cl.machine);
  CLI::Option* count = app.add_option("--count", countText);
  std::ostringstream version;
  // Three outcomes come back here: no value means go on, an empty string means the version was
  // asked for and its text is in the stream, and anything else is the message of an error. The
  // version case returns before any target is required.
  if (std::optional<std::string> problem = line.ParseOnly(std::vector<std::string>(words.begin(), words.end()), version)) {
    if (problem->empty()) {
      cl.version = version.str();
      return cl;
    }
    // These three comparisons match the library wrapper's wording exactly. If that wording
    // changes, the message falls through to the general return and the user sees it unaltered.
    if (*problem == "--machine needs a value") return Usage("--machine needs a machine name");
    if (*problem == "--count needs a value") return Usage("--count needs a number");
    if (*problem == "--timeout needs a value") return Usage("--timeout needs a number of seconds");
    return Usage(*problem);
  }
  // The operands reach automate as written: "-1" and every JSON literal are positional words, and
  // so is every word after "--".
  bool optionsEnded = false;
  // Sorts what the option library did not take. Only the first "--" is dropped; a second one is
  // kept as a positional word. Before it, a dash followed by a letter or another dash is an
  // unknown option, so "-x" fails while "-0.5", a lone "-" and an empty word are kept. The size
  // test guards the reads of w[0] and w[1], and the cast keeps isalpha defined for bytes above
  // 127.
  for (std::string& w : line.Leftovers(true)) {
    if (!optionsEnded && w == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && w.size() > 1 && w[0] == '-' && (w[1] == '-' || std::isalpha(static_cast<unsigned char>(w[1])))) {
      return Usage("unknown option " + w);
    } else {
      positional.push_back(std::move(w));
    }
  }
  // Whether the option was given is asked of the parser, since an empty cl.machine looks the same
  // for an absent option and for "--machine=".
  const bool sawMachine = machine->count() > 0;
  // An empty name means this machine to CoCreateInstanceEx; a script's unset variable must not
  // quietly turn a remote call into a local one.
  if (sawMachine && cl.machine.empty()) return Usage("--machine needs a machine name, not an empty word");
  if (count->count() > 0) {
    uint64_t n = 0;
    // from_chars stops at the first character that does not fit, so the end pointer must be
    // compared too: "3x" would otherwise count as 3. For an unsigned type it also refuses "-1",
    // and a number too large for 64 bits sets ec.
    auto [end, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), n);
    if (ec != std::errc() || end != countText.data() + countText.size() || n == 0)
      return Usage("--count needs a positive whole number, not \"" + countText + "\"");
    cl.count = n;
  }
  if (timeout->count() > 0) {
    // Seconds, fractions allowed, up to a day: a deadline, not a way to wait for ever.
    double seconds = 0;
    // The lower bound is written as a negated comparison so that "nan", which from_chars accepts,
    // fails it as well; "inf" fails the upper bound.
    auto [end, ec] = std::from_chars(timeoutText.data(), timeoutText.data() + timeoutText.size(), seconds);
    if (ec != std::errc() || end != timeoutText.data() + timeoutText.size() || !(seconds >= 0.001) || seconds > 86400)
      return Usage("--timeout needs a number of seconds from 0.001 to 86400, not \"" + timeoutText + "\"");
    // Adding 0.5 rounds to the nearest millisecond: 2.5 gives 2500.5, stored as 2500. The range
    // check keeps the result between 1 and 86400000, so it is never zero and fits 32 bits.
    cl.timeoutMs = static_cast<uint32_t>(seconds * 1000 + 0.5);
  }

  // Index of the next positional word to use. It becomes 1 when the first word names a form and
  // stays 0 for a call, whose first word is already the target.
  size_t next = 0;
  if (!positional.empty()) {
    const std::string& first = positional[0];
    if (first == "watch") cl.verb = Verb::kWatch, next = 1;
    else if (first == "session") cl.verb = Verb::kSession, next = 1;
    else if (first == "info") cl.verb = Verb::kInfo, next = 1;
    else if (first == "list") cl.verb = Verb::kList, next = 1;
  }
  // Help is answered once the verb is known, so that the caller can pick the right usage text, but
  // before the combination checks, so "watch --help" needs no target. Unknown options and bad
  // numbers have already been refused by then.
  if (cl.help) return cl;
  if (cl.json && cl.verb != Verb::kCall) return Usage("--json applies only to a call (a session writes JSON already)");
  // list finishes here because it has no target, which the checks further down demand. The
  // optionals count and timeoutMs are tested for presence, not for their value.
  if (cl.verb == Verb::kList) {
    if (sawNew || sawRunning || sawMachine || sawTyped || sawServed || cl.count || cl.timeoutMs)
      return Usage("list takes no options");
    if (next != positional.size()) return Usage(std::string("unexpected word \"") + positional[next] + "\" after list");
    return cl;
  }

  if (sawNew && sawRunning) return Usage("--new and --running exclude each other");
  // The verb is checked before the conflicts with other options, so "watch --served --new X.Y" is
  // told that --served belongs to info.
  if (sawServed && cl.verb != Verb::kInfo) return Usage("--served applies only to info");
  if (sawServed && (sawNew || sawRunning || sawMachine))
    return Usage("--served excludes --new, --running and --machine: it obtains no object");
  cl.served = sawServed;
  if (sawMachine && sawRunning)
    return Usage("--machine and --running exclude each other: an object on another machine is always a new one");
  // --machine alone is enough to select a new instance; adding --new changes nothing. --running
  // can be tested second because its combinations with both were refused above.
  cl.mode = sawNew || sawMachine ? ConnectMode::kNewInstance : sawRunning ? ConnectMode::kRunningInstance : ConnectMode::kRunningOrNew;
  if (sawTyped && cl.verb == Verb::kInfo) return Usage("--typed does not apply to info");
  cl.form = sawTyped ? ValueForm::kTyped : ValueForm::kPlain;
  if (cl.count && cl.verb != Verb::kWatch) return Usage("--count applies only to watch");

  // From here the words are consumed in order. For "X.Y M 1", next goes from 0 to 2: X.Y is the
  // target, M the method, and the rest from index 2 the arguments. For "watch X.Y" it starts at 1
  // and must equal the word count after the target.
  if (next == positional.size()) return Usage("missing TARGET (a ProgID or a {CLSID})");
  cl.target = positional[next++];
  // A quoted empty word from a shell arrives as a real positional word, so it passes the check for
  // a missing one and needs its own.
  if (cl.target.empty()) return Usage("TARGET is empty");
  if (cl.verb == Verb::kCall) {
    if (next == positional.size()) return Usage("missing METHOD");
    cl.method = positional[next++];
    if (cl.method.empty()) return Usage("METHOD is empty");
    cl.args.assign(positional.begin() + static_cast<std::ptrdiff_t>(next), positional.end());
  } else if (next != positional.size()) {
    return Usage(std::string("unexpected word \"") + positional[next] + "\" after TARGET of " + VerbName(cl.verb));
  }
  return cl;
}

// Builds the text from a part for the form plus shared paragraphs: target for the forms that take
// one, and args for the two that accept JSON arguments. Each first piece is wrapped in std::string
// because two character pointers cannot be added. kCall leaves the switch and gets the general
// text at the end, which has to be extended by hand when a form or option is added.
std::string UsageText(Verb verb) {
  const char* target =
      "TARGET is a ProgID (Vantoro.PartServer) or a class identifier ({046CB035-4824-11D3-B83F-0040F67455FE}).\n"
      "By default the running object is used, else a new one is created; --new only creates, --running\n"
      "only attaches. --machine HOST creates a new object on that machine (its login imported with\n"
      "vantoro-remote import-login), never attaching to a running one.\n";
  const char* args =
      "Each ARG is a JSON literal: \"text\" is a BSTR, 2 an I4, 2.5 an R8, true a BOOL, null EMPTY, [..] an\n"
      "array of VARIANT with bounds 0..n-1; {\"vt\": \"I4[]\", \"lbound\": 1, \"value\": [0, 1]} or\n"
      "{\"vt\": \"R8\", \"value\": 2} give other types and bounds (docs/automate.md).\n";
  switch (verb) {
    case Verb::kWatch:
      return std::string(
                 "usage: automate watch [--new | --running | --machine HOST] [--typed] [--count N] TARGET\n"
                 "Connects to the object's default event interface and prints each event as one JSON line\n"
                 "{\"event\": name, \"dispid\": n, \"args\": [...]} until interrupted or N events arrived.\n") +
             target;
    case Verb::kSession:
      return std::string(
                 "usage: automate session [--new | --running | --machine HOST] [--typed] TARGET\n"
                 "Reads one call per line from standard input (METHOD ARG..., blank lines and lines starting\n"
                 "with # ignored), runs each on one object with an event sink connected, and prints each\n"
                 "result, error and event as one JSON line in the order they happened. Exits 1 when any\n"
                 "call failed.\n") +
             target + args;
    case Verb::kInfo:
      return std::string(
                 "usage: automate info [--new | --running | --machine HOST] TARGET\n"
                 "       automate info --served TARGET\n"
                 "Prints the class's interfaces and methods with DISPIDs and parameters as JSON.\n"
                 "--served only says whether a running server of this user offers the class: exit 0 when\n"
                 "one does, 1 when none does; it starts no server and creates no object.\n") +
             target;
    case Verb::kList:
      return "usage: automate list\n"
             "Prints one JSON line per class registered for this user: {\"progid\": ..., \"clsid\": ...,\n"
             "\"name\": ..., \"server\": ..., \"served\": bool, \"running\": bool}. served says whether a running\n"
             "server offers the class, running whether an object of it is in the running object table;\n"
             "nothing is started.\n";
    case Verb::kCall:
      break;
  }
  return std::string(
             "usage: automate [--new | --running | --machine HOST] [--typed] [--json] [--timeout SECONDS]\n"
             "                TARGET METHOD [ARG...]\n"
             "       automate watch [--new | --running | --machine HOST] [--typed] [--count N] TARGET\n"
             "       automate session [--new | --running | --machine HOST] [--typed] TARGET\n"
             "       automate info [--new | --running | --machine HOST] TARGET\n"
             "       automate info --served TARGET\n"
             "       automate list\n"
             "       automate [watch | session | info | list] --help\n"
             "       automate --version\n"
             "Calls METHOD through IDispatch and prints its result as JSON; a failure prints the server's\n"
             "description first, then the HRESULT, its text and the error's source, to standard error and\n"
             "exits 1. Bad usage exits 2. --typed prints results with their variant types and array bounds.\n"
             "--json writes a failure as one JSON line instead. --timeout gives every call of any form that\n"
             "deadline (default 30 s). list prints the registered classes and what of them runs.\n") +
         target + args;
}
