/*
 * Checks the command line parser mainly through a table: each row gives the words and either the
 * complete expected result or a part of the expected error. A parsed result is flattened to one
 * string, so a row also notices a field that was set without being asked for. Two separate tests
 * cover the version request, whose text the flattened form leaves out, and the usage texts.
 */
#include "tools/automate/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A compact account of a parsed command line, for comparing whole results.
std::string Summary(const CommandLine& c) {
  // Fields are written in a fixed order, whatever the order of the words, so "--typed" after the
  // arguments still shows up before the target. Optional fields appear only when set, while verb,
  // mode and target always do; a help request without a target therefore ends in "target=".
  std::ostringstream s;
  // Both arrays are indexed by the numeric value of the enumerators, so they must keep the order
  // of Verb and ConnectMode. A new enumerator without an entry here would read past the end.
  const char* verbs[] = {"call", "watch", "session", "info", "list"};
  const char* modes[] = {"running-or-new", "new", "running"};
  s << verbs[static_cast<int>(c.verb)];
  if (c.help) s << " help";
  if (c.served) s << " served";
  s << " " << modes[static_cast<int>(c.mode)] << (c.form == ValueForm::kTyped ? " typed" : "");
  if (c.count) s << " count=" << *c.count;
  if (c.json) s << " json";
  if (c.timeoutMs) s << " timeout=" << *c.timeoutMs;
  if (!c.machine.empty()) s << " machine=" << c.machine;
  s << " target=" << c.target;
  if (!c.method.empty()) s << " method=" << c.method;
  for (const std::string& a : c.args) s << " arg=" << a;
  return s.str();
}

// One case of the table. The name becomes part of the test's name, so it must be unique and made
// only of letters, digits and underscores, as GoogleTest requires.
struct Row {
  const char* name;
  std::vector<std::string> words;
  std::string expected;  // Summary, or "error: <part of the message>"
};

// An expected success is compared in full, an expected error only by the part given, so an error
// row should hold enough text to tell its message from others. Rows for conflicting options also
// fix which check wins: "info --new --served" must report the --served conflict. In a success row
// the numbers are the converted ones, such as 2500 for a timeout of 2.5 seconds.
const Row kRows[] = {
    {"Call", {"Vantoro.PartServer", "GetAll", "[0,1,2,3,4]"}, "call running-or-new target=Vantoro.PartServer method=GetAll arg=[0,1,2,3,4]"},
    {"CallWithoutArguments", {"Oskarn.SimpleOskarn", "AreYouThere"}, "call running-or-new target=Oskarn.SimpleOskarn method=AreYouThere"},
    {"New", {"--new", "X.Y", "M"}, "call new target=X.Y method=M"},
    {"Running", {"--running", "X.Y", "M"}, "call running target=X.Y method=M"},
    {"TypedAfterArguments", {"X.Y", "M", "1", "--typed"}, "call running-or-new typed target=X.Y method=M arg=1"},
    {"NegativeNumberIsAnArgument", {"X.Y", "UsePart", "\"X1\"", "-2"}, "call running-or-new target=X.Y method=UsePart arg=\"X1\" arg=-2"},
    {"DoubleDashEndsOptions", {"X.Y", "M", "--", "--typed"}, "call running-or-new target=X.Y method=M arg=--typed"},
    {"Watch", {"watch", "X.Y"}, "watch running-or-new target=X.Y"},
    {"WatchCount", {"watch", "--count", "3", "X.Y"}, "watch running-or-new count=3 target=X.Y"},
    {"WatchCountEquals", {"watch", "--count=2", "--typed", "X.Y"}, "watch running-or-new typed count=2 target=X.Y"},
    {"Session", {"session", "--running", "X.Y"}, "session running target=X.Y"},
    {"Info", {"info", "{046CB035-4824-11D3-B83F-0040F67455FE}"}, "info running-or-new target={046CB035-4824-11D3-B83F-0040F67455FE}"},
    {"Help", {"--help"}, "call help running-or-new target="},
    {"ShortHelp", {"-h"}, "call help running-or-new target="},
    {"WatchHelp", {"watch", "--help"}, "watch help running-or-new target="},
    {"SessionHelp", {"session", "--help"}, "session help running-or-new target="},
    {"InfoHelp", {"--help", "info"}, "info help running-or-new target="},
    {"Json", {"--json", "X.Y", "M"}, "call running-or-new json target=X.Y method=M"},
    {"JsonOnWatch", {"watch", "--json", "X.Y"}, "error: --json applies only to a call"},
    {"TimeoutSeconds", {"--timeout", "2.5", "X.Y", "M"}, "call running-or-new timeout=2500 target=X.Y method=M"},
    {"TimeoutOnSession", {"session", "--timeout=1", "X.Y"}, "session running-or-new timeout=1000 target=X.Y"},
    {"TimeoutZero", {"--timeout", "0", "X.Y", "M"}, "error: --timeout needs a number of seconds"},
    {"TimeoutNotANumber", {"--timeout", "soon", "X.Y", "M"}, "error: --timeout needs a number of seconds"},
    {"TimeoutWithoutValue", {"X.Y", "M", "--timeout"}, "error: --timeout needs a number of seconds"},
    {"List", {"list"}, "list running-or-new target="},
    {"ListHelp", {"list", "--help"}, "list help running-or-new target="},
    {"ListWithTarget", {"list", "X.Y"}, "error: unexpected word \"X.Y\" after list"},
    {"ListWithOption", {"list", "--new"}, "error: list takes no options"},
    {"Nothing", {}, "error: missing TARGET"},
    {"NoMethod", {"X.Y"}, "error: missing METHOD"},
    {"EmptyTarget", {"", "M"}, "error: TARGET is empty"},
    {"UnknownOption", {"--fast", "X.Y", "M"}, "error: unknown option --fast"},
    {"UnknownShortOption", {"X.Y", "M", "-x"}, "error: unknown option -x"},
    {"NegativeFractionIsAnArgument", {"X.Y", "M", "-0.5", "[1,-2]"}, "call running-or-new target=X.Y method=M arg=-0.5 arg=[1,-2]"},
    {"NewAndRunning", {"--new", "--running", "X.Y", "M"}, "error: exclude each other"},
    {"CountOnCall", {"--count", "2", "X.Y", "M"}, "error: --count applies only to watch"},
    {"CountWithoutNumber", {"watch", "X.Y", "--count"}, "error: --count needs a number"},
    {"CountZero", {"watch", "--count", "0", "X.Y"}, "error: positive whole number"},
    {"CountNotANumber", {"watch", "--count", "x", "X.Y"}, "error: positive whole number"},
    {"CountNegative", {"watch", "--count", "-1", "X.Y"}, "error: positive whole number"},
    {"WatchExtraWord", {"watch", "X.Y", "M"}, "error: unexpected word \"M\""},
    {"InfoTyped", {"info", "--typed", "X.Y"}, "error: --typed does not apply to info"},
    {"MachineCall", {"--machine", "lab", "Oskarn.SimpleOskarn", "AreYouThere"}, "call new machine=lab target=Oskarn.SimpleOskarn method=AreYouThere"},
    {"MachineEquals", {"X.Y", "M", "--machine=lab.example.org"}, "call new machine=lab.example.org target=X.Y method=M"},
    {"MachineWithNew", {"--new", "--machine", "lab", "X.Y", "M"}, "call new machine=lab target=X.Y method=M"},
    {"MachineWatch", {"watch", "--machine", "lab", "--count", "1", "X.Y"}, "watch new count=1 machine=lab target=X.Y"},
    {"MachineSession", {"session", "--machine", "lab", "X.Y"}, "session new machine=lab target=X.Y"},
    {"MachineInfo", {"info", "--machine", "lab", "X.Y"}, "info new machine=lab target=X.Y"},
    {"MachineAfterDoubleDashIsAnArgument", {"X.Y", "M", "--", "--machine", "lab"}, "call running-or-new target=X.Y method=M arg=--machine arg=lab"},
    {"MachineWithoutName", {"X.Y", "M", "--machine"}, "error: --machine needs a machine name"},
    {"MachineEmpty", {"--machine", "", "X.Y", "M"}, "error: not an empty word"},
    {"MachineEqualsEmpty", {"--machine=", "X.Y", "M"}, "error: not an empty word"},
    {"InfoServed", {"info", "--served", "Vantoro.PartServer"}, "info served running-or-new target=Vantoro.PartServer"},
    {"InfoServedAfterTarget", {"info", "X.Y", "--served"}, "info served running-or-new target=X.Y"},
    {"ServedOnCall", {"--served", "X.Y", "M"}, "error: --served applies only to info"},
    {"ServedOnWatch", {"watch", "--served", "X.Y"}, "error: --served applies only to info"},
    {"ServedAndRunning", {"info", "--served", "--running", "X.Y"}, "error: --served excludes --new, --running and --machine"},
    {"ServedAndNew", {"info", "--new", "--served", "X.Y"}, "error: --served excludes"},
    {"ServedAndMachine", {"info", "--served", "--machine", "lab", "X.Y"}, "error: --served excludes"},
    {"ServedWithoutTarget", {"info", "--served"}, "error: missing TARGET"},
    {"MachineAndRunning", {"--machine", "lab", "--running", "X.Y", "M"}, "error: --machine and --running exclude each other"},
};

// Has no state of its own; it exists to hand each Row to the test body as its parameter.
class CommandLineTable : public ::testing::TestWithParam<Row> {};

// Runs the parser on one row and picks the comparison by the form of the expected text. Both
// outcomes are first reduced to a string, so a mismatch can print what really came back, even when
// a success was expected and an error arrived.
TEST_P(CommandLineTable, Parses) {
  const Row& row = GetParam();
  Result<CommandLine> parsed = ParseCommandLine(row.words);
  std::string actual = parsed.ok() ? Summary(parsed.value()) : "error: " + parsed.error().message;
  std::string words;
  // The brackets keep word boundaries visible in a failure message: an empty word prints as [] and
  // would otherwise vanish.
  for (const std::string& w : row.words) words += " [" + w + "]";
  // rfind with position 0 can only match at the start, which makes it a prefix test.
  if (row.expected.rfind("error: ", 0) == 0) {
    // ASSERT ends the test here when the parse succeeded, since searching a summary for a piece of
    // an error message would add only a second, misleading failure.
    ASSERT_FALSE(parsed.ok()) << "words:" << words << "\nexpected: " << row.expected << "\nactual: " << actual;
    // The 7 is the length of "error: ", so only the message part is searched for. "error: --served
    // excludes" looks for "--served excludes" anywhere in the actual text.
    EXPECT_NE(actual.find(row.expected.substr(7)), std::string::npos)
        << "words:" << words << "\nexpected: " << row.expected << "\nactual: " << actual;
  } else {
    EXPECT_EQ(actual, row.expected) << "words:" << words;
  }
}

// The generator replaces GoogleTest's numeric suffixes with the row names, so a failing case can
// be recognised and selected with a filter by name.
INSTANTIATE_TEST_SUITE_P(Rows, CommandLineTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The version line is checked only up to the fixed prefix, which leaves the test independent of
// the number that follows. The parse must succeed without a target, since the parser returns as
// soon as it has the version text.
TEST(CommandLine, VersionIsTheSystemsAndAsksForNothingElse) {
  // The vector is a temporary that the parser sees through a span; the result can be used
  // afterwards because CommandLine holds its own strings.
  Result<CommandLine> parsed = ParseCommandLine(std::vector<std::string>{"--version"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value().version.rfind("automate (Vantoro) ", 0), 0u) << parsed.value().version;
  EXPECT_TRUE(parsed.value().target.empty());
}

// Looks for characteristic pieces of each usage text instead of comparing the whole, so
// explanations can be reworded freely. The general text is searched several times because it has
// to name the other forms too.
TEST(CommandLine, EveryFormHasItsUsage) {
  // This piece spans the line break and the indentation of the second line, so changing the layout
  // of the synopsis fails here as well.
  EXPECT_NE(UsageText(Verb::kCall).find("automate [--new | --running | --machine HOST] [--typed] [--json] [--timeout SECONDS]\n"
                                        "                TARGET METHOD [ARG...]"),
            std::string::npos);
  EXPECT_NE(UsageText(Verb::kList).find("usage: automate list"), std::string::npos);
  // The trailing newline makes sure that list stands in the general synopsis as a complete line
  // with nothing after it.
  EXPECT_NE(UsageText(Verb::kCall).find("automate list\n"), std::string::npos);
  EXPECT_NE(UsageText(Verb::kWatch).find("usage: automate watch"), std::string::npos);
  EXPECT_NE(UsageText(Verb::kSession).find("usage: automate session"), std::string::npos);
  EXPECT_NE(UsageText(Verb::kInfo).find("usage: automate info"), std::string::npos);
  // The --served line is expected in both the info text and the general one; they are separate
  // literals, so an edit to one does not reach the other.
  EXPECT_NE(UsageText(Verb::kInfo).find("automate info --served TARGET"), std::string::npos);
  EXPECT_NE(UsageText(Verb::kCall).find("automate info --served TARGET"), std::string::npos);
}

}  // namespace
