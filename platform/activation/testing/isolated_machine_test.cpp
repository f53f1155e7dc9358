// The isolated machine itself: what its programs see, what it captures, and that it leaves
// nothing behind, neither processes nor the changed environment.
#include "platform/activation/testing/isolated_machine.h"

#include "platform/rpc/apartment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace activation::testing {
namespace {

// Copies the value, because getenv hands out a pointer into the environment that a later setenv
// may invalidate. An unset variable gives nullopt and one set to nothing gives "", so comparing
// two snapshots also notices a variable that came back empty instead of unset.
std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// One row for each variable. The expected value is root() followed by under, so the empty suffix
// of HOME stands for the root itself, and "/data" for root() + "/data".
struct DirectoryRow {
  const char* variable;
  const char* under;  // below the machine's root
};

class IsolatedMachineDirectories : public ::testing::TestWithParam<DirectoryRow> {};

TEST_P(IsolatedMachineDirectories, ProgramsSeeTheMachinesOwnDirectory) {
  const DirectoryRow& row = GetParam();
  IsolatedMachine machine;
  // Begin returns its failure as text. The assertion stops here on failure, since the program
  // below would otherwise run without the machine's directories.
  ASSERT_EQ(machine.Begin(), "");
  // For the XDG_DATA_HOME row this makes printf %s "$XDG_DATA_HOME". The quotes keep a path with
  // spaces whole, and printf adds no line break, so the output can be compared exactly.
  const std::string script = std::string("printf %s \"$") + row.variable + "\"";
  Outcome outcome = machine.Run({"/bin/sh", "-c", script});
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, machine.root() + row.under);
  EXPECT_EQ(machine.End(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, IsolatedMachineDirectories,
                         ::testing::Values(DirectoryRow{"HOME", ""}, DirectoryRow{"XDG_RUNTIME_DIR", "/run"},
                                           DirectoryRow{"XDG_DATA_HOME", "/data"},
                                           DirectoryRow{"XDG_CONFIG_HOME", "/config"},
                                           DirectoryRow{"XDG_STATE_HOME", "/state"},
                                           DirectoryRow{"XDG_CACHE_HOME", "/cache"}),
                         [](const ::testing::TestParamInfo<DirectoryRow>& info) {
                           // The row's name becomes part of the test's name, where GoogleTest
                           // accepts letters, digits and underscores and wants no duplicates.
                           // Environment variable names fit that.
                           return std::string(info.param.variable);
                         });

TEST(IsolatedMachine, RunKeepsBothStreamsAndTheExitCodeAndAddsTheExtraEnvironment) {
  IsolatedMachine machine;
  ASSERT_EQ(machine.Begin(), "");
  // Each stream gets different text, so swapped or merged streams would show. The text on standard
  // error comes from EXTRA, which proves that the variable arrived. The timeout is written out
  // just to reach the parameter after it.
  Outcome outcome = machine.Run({"/bin/sh", "-c", "printf out; printf \"$EXTRA\" >&2; exit 3"}, 20000, {"EXTRA=err"});
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_EQ(outcome.out, "out");
  EXPECT_EQ(outcome.err, "err");
  EXPECT_EQ(machine.End(), 0);
}

TEST(IsolatedMachine, RunKillsAProgramStillRunningAtItsDeadline) {
  IsolatedMachine machine;
  ASSERT_EQ(machine.Begin(), "");
  // The program needs 60 seconds and gets 100 ms, so exited can be false only by way of the
  // deadline.
  Outcome outcome = machine.Run({"/bin/sleep", "60"}, 100);
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(machine.End(), 0);
}

TEST(IsolatedMachine, EndKillsWhatTheTestLeftRunningAndGivesTheEnvironmentBack) {
  // Both snapshots must be taken before Begin, which replaces these variables.
  const std::optional<std::string> home = Variable("HOME");
  const std::optional<std::string> cache = Variable("XDG_CACHE_HOME");
  IsolatedMachine machine;
  ASSERT_EQ(machine.Begin(), "");
  // A copy, because root() returns a reference into the machine and the path is still needed after
  // End.
  const std::string root = machine.root();
  const pid_t started = machine.Start({"/bin/sleep", "60"});
  ASSERT_GT(started, 0);
  // The service is the second kind of process End has to deal with: sleep is a program the test
  // started directly, while the service is left running by a program that has already returned.
  const int service = machine.StartService();
  ASSERT_GT(service, 0);
  EXPECT_TRUE(IsolatedMachine::Alive(service));
  EXPECT_EQ(machine.End(), 0);
  EXPECT_FALSE(IsolatedMachine::Alive(started));
  EXPECT_FALSE(IsolatedMachine::Alive(service));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(Variable("HOME"), home);
  EXPECT_EQ(Variable("XDG_CACHE_HOME"), cache);
}

TEST(IsolatedMachine, EnterGivesTheEnvironmentAndLeavesTheApartmentToTheTest) {
  const std::optional<std::string> home = Variable("HOME");
  IsolatedMachine machine;
  ASSERT_EQ(machine.Enter(), "");
  EXPECT_EQ(Variable("HOME"), machine.home());
  EXPECT_EQ(Variable("XDG_CONFIG_HOME"), machine.ConfigHome());
  // CoInitializeEx gives S_OK for the first initialization of a thread and S_FALSE when the
  // apartment already exists, so S_OK shows that Enter made none. The successful call has to be
  // balanced by CoUninitialize before the machine ends.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "the thread had no apartment yet";
  CoUninitialize();
  EXPECT_EQ(machine.End(), 0);
  EXPECT_EQ(Variable("HOME"), home);
}

// Separate machines: several in one test, each program given its own machine's environment
// while the test process keeps its own.

TEST(SeparateMachines, EachProgramSeesItsOwnMachinesDirectoriesAndTheTestKeepsItsOwn) {
  const std::optional<std::string> home = Variable("HOME");
  IsolatedMachine first(IsolatedMachine::kSeparate), second(IsolatedMachine::kSeparate);
  ASSERT_NE(first.root(), second.root());
  // The separators keep the six fields apart, so an unset variable shows as an empty field at its
  // own place.
  const std::string script =
      "printf '%s|%s|%s|%s|%s|%s' \"$HOME\" \"$XDG_RUNTIME_DIR\" \"$XDG_DATA_HOME\" "
      "\"$XDG_CONFIG_HOME\" \"$XDG_STATE_HOME\" \"$XDG_CACHE_HOME\"";
  // Both machines exist while each program runs, so a value taken from the wrong one would differ
  // from the expected root.
  for (IsolatedMachine* machine : {&first, &second}) {
    const Outcome outcome = machine->Run({"/bin/sh", "-c", script});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, machine->home() + "|" + machine->RuntimeDir() + "|" + machine->DataHome() + "|" +
                               machine->ConfigHome() + "|" + machine->StateHome() + "|" + machine->CacheHome());
  }
  EXPECT_EQ(Variable("HOME"), home) << "a separate machine leaves the test's environment alone";
}

TEST(SeparateMachines, TheExtraEnvironmentReplacesTheMachinesOwnValue) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  // The path need not exist, as the shell just prints the variable. Without the replacement the
  // output would be ConfigHome().
  const Outcome outcome = machine.Run({"/bin/sh", "-c", "printf %s \"$XDG_CONFIG_HOME\""}, Display::kInherited, 20000,
                                      {"XDG_CONFIG_HOME=/elsewhere"});
  EXPECT_EQ(outcome.out, "/elsewhere");
}

struct DisplayRow {
  const char* name;
  Display display;
  const char* expected;  // QT_QPA_PLATFORM and DISPLAY as the program sees them
};

// The test's own display variables for one test, given back after it.
class MachineDisplays : public ::testing::TestWithParam<DisplayRow> {
 protected:
  void SetUp() override {
    // Saving has to come before the two setenv calls. Both variables are then given values, so
    // that "unset" in a row's result means the machine removed them, not that the test ran without
    // a display.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY"}) saved_.emplace_back(name, Variable(name));
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", ":5", 1);
  }
  // A variable that was unset before is removed again rather than set to an empty string, which
  // programs can tell apart.
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(MachineDisplays, AProgramGetsTheDisplayItWasStartedWith) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  // ${NAME-unset} without a colon prints "unset" for a missing variable but nothing for an empty
  // one, so a display variable that was merely emptied would fail the comparison.
  const Outcome outcome = machine.Run(
      {"/bin/sh", "-c", "printf '%s|%s' \"${QT_QPA_PLATFORM-unset}\" \"${DISPLAY-unset}\""}, GetParam().display);
  EXPECT_EQ(outcome.out, GetParam().expected);
}

// With xcb and :5 set by the fixture, kOffscreen replaces the first and drops the second, kNone
// drops both, and kInherited passes both through.
INSTANTIATE_TEST_SUITE_P(Rows, MachineDisplays,
                         ::testing::Values(DisplayRow{"Offscreen", Display::kOffscreen, "offscreen|unset"},
                                           DisplayRow{"None", Display::kNone, "unset|unset"},
                                           DisplayRow{"Inherited", Display::kInherited, "xcb|:5"}),
                         [](const ::testing::TestParamInfo<DisplayRow>& info) { return std::string(info.param.name); });

TEST(SeparateMachines, EachHasItsOwnActivationServiceAndEndingOneLeavesTheOther) {
  IsolatedMachine first(IsolatedMachine::kSeparate);
  // Held by pointer so that the test can end this machine with reset() while the first one is
  // still in use.
  auto second = std::make_unique<IsolatedMachine>(IsolatedMachine::kSeparate);
  const int firstService = first.StartService();
  const int secondService = second->StartService();
  ASSERT_GT(firstService, 0);
  ASSERT_GT(secondService, 0);
  EXPECT_NE(firstService, secondService);
  // Both services run the same program file, so a list with exactly one id shows that the search
  // is limited to the machine's own processes.
  EXPECT_EQ(first.ProcessesOf(IsolatedMachine::ServiceProgram()), std::vector<pid_t>{firstService});
  EXPECT_EQ(second->ProcessesOf(IsolatedMachine::ServiceProgram()), std::vector<pid_t>{secondService});
  // Copied before reset() destroys the string that root() refers to.
  const std::string secondRoot = second->root();
  second.reset();
  EXPECT_FALSE(IsolatedMachine::Alive(secondService));
  EXPECT_FALSE(std::filesystem::exists(secondRoot));
  EXPECT_TRUE(IsolatedMachine::Alive(firstService));
  EXPECT_TRUE(first.StopService());
  EXPECT_FALSE(IsolatedMachine::Alive(firstService));
}

TEST(SeparateMachines, TheEndKillsWhatTheMachinesProgramsStartedInTurn) {
  pid_t grandchild = 0;
  std::string root;
  {
    IsolatedMachine machine(IsolatedMachine::kSeparate);
    root = machine.root();
    // The shell puts sleep in the background, prints its id and exits, so the machine never learns
    // the id by itself and can find the process just by its environment. The redirection keeps
    // sleep from holding on to the machine's output files.
    const Outcome outcome = machine.Run({"/bin/sh", "-c", "/bin/sleep 60 >/dev/null 2>&1 & echo $!"});
    // atoi stops at the line break after the id and gives 0 for empty output, which the next check
    // rejects.
    grandchild = std::atoi(outcome.out.c_str());
    ASSERT_GT(grandchild, 0);
    // The shell has forked the sleep, which may not have started its program yet.
    EXPECT_TRUE(IsolatedMachine::WaitUntil(
        [&] { return machine.ProcessesOf("/bin/sleep") == std::vector<pid_t>{grandchild}; }, 5000))
        << "the machine does not see the program its program started";
  }
  // The process is not a child of the test, so another process has to reap it. That can take a
  // moment after the kill, hence a bounded wait instead of a single look.
  EXPECT_TRUE(IsolatedMachine::WaitForExit(grandchild, 5000));
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(SeparateMachines, AConversationAnswersLineByLineAndItsProgramFinishesWhenItsInputEnds) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  ClientProcess echo =
      machine.Converse({"/bin/sh", "-c", "while read line; do echo \"got $line\"; done; echo bye >&2; exit 4"});
  ASSERT_GT(echo.pid(), 0);
  EXPECT_EQ(echo.Ask("one"), "got one");
  EXPECT_EQ(echo.Ask("two"), "got two");
  // End of input makes read fail, which ends the loop. The shell then writes "bye" to standard
  // error and exits with 4.
  echo.CloseInput();
  EXPECT_EQ(machine.WaitExit(echo.pid()), 4);
  // The system hands out a child's exit status once, so the second answer has to come from what
  // the machine recorded at the first.
  EXPECT_EQ(machine.WaitExit(echo.pid()), 4) << "the status stays known after the first wait";
  EXPECT_EQ(machine.ErrorsOf(echo.pid()), "bye\n");
  // The program has ended and its output is closed, so the answer is "closed" and not "timeout",
  // even though a command was sent to an input already closed.
  EXPECT_EQ(echo.Ask("three", 1000), "closed");
}

TEST(SeparateMachines, WaitExitGivesNothingForARunningProgramAndTheSignalOfAKilledOne) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  const pid_t sleeper = machine.Start({"/bin/sleep", "60"}, Display::kNone);
  ASSERT_GT(sleeper, 0);
  // Running out of time here leaves the program running, unlike Run, so the steps below can still
  // inspect and kill it.
  EXPECT_EQ(machine.WaitExit(sleeper, 100), std::nullopt);
  // Asked before the kill, because an ended process no longer shows its arguments.
  EXPECT_EQ(IsolatedMachine::ArgumentsOf(sleeper), std::vector<std::string>{"60"});
  ::kill(sleeper, SIGKILL);
  // SIGKILL is 9, so the status is 137.
  EXPECT_EQ(machine.WaitExit(sleeper), 128 + SIGKILL);
}

TEST(SeparateMachines, AConfigFileIsWrittenBelowTheMachinesConfigHome) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  ASSERT_TRUE(machine.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=/x\n"));
  EXPECT_EQ(IsolatedMachine::ReadText(machine.ConfigHome() + "/vantoro/vantoro.conf"), "[PartDB]\nPATH=/x\n");
  // The second text is shorter than the first, 5 characters against 17, so a write that did not
  // truncate the file would leave a visible tail.
  ASSERT_TRUE(machine.WriteConfigFile("vantoro/vantoro.conf", "short"));
  EXPECT_EQ(IsolatedMachine::ReadText(machine.ConfigHome() + "/vantoro/vantoro.conf"), "short") << "replaced whole";
}

TEST(SeparateMachines, ProgramsStartInTheWorkingDirectoryTheMachineWasGiven) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(machine.Run({"/bin/pwd"}).out, here + "\n") << "by default the test's own";
  machine.SetWorkingDirectory(machine.home());
  EXPECT_EQ(machine.Run({"/bin/pwd"}).out, machine.home() + "\n");
  // The shell waits for a line before it prints, so its answer belongs to the question. Receive
  // strips the line break, which is why none is expected here, unlike with Run above.
  ClientProcess shell = machine.Converse({"/bin/sh", "-c", "read line; pwd"});
  EXPECT_EQ(shell.Ask("go"), machine.home());
}

TEST(SeparateMachines, ASeparateMachineThatIsEnteredKeepsItsDirectories) {
  const std::optional<std::string> home = Variable("HOME");
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  // Taken before Enter, to show that entering keeps the directory made by the constructor instead
  // of making a new one.
  const std::string root = machine.root();
  ASSERT_EQ(machine.Enter(), "");
  EXPECT_EQ(machine.root(), root);
  EXPECT_EQ(Variable("HOME"), root);
  EXPECT_EQ(machine.End(), 0);
  EXPECT_EQ(Variable("HOME"), home);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(SeparateMachines, ATestProcessThatEnteredAMachineStartsProgramsBesideSeparateOnes) {
  IsolatedMachine entered;
  ASSERT_EQ(entered.Begin(), "");
  // Made while the test's own HOME already names the entered machine, so this machine's programs
  // must have that value replaced, not inherited.
  IsolatedMachine separate(IsolatedMachine::kSeparate);
  EXPECT_EQ(separate.Run({"/bin/sh", "-c", "printf %s \"$HOME\""}).out, separate.home());
  EXPECT_EQ(entered.Run({"/bin/sh", "-c", "printf %s \"$HOME\""}).out, entered.home());
  EXPECT_EQ(entered.End(), 0);
}

}  // namespace
}  // namespace activation::testing
