// The isolated machine itself: what its programs see, what it captures, and that it leaves
// nothing behind, neither processes nor the changed environment.
#include "platform/activation/testing/isolated_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace activation::testing {
namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

struct DirectoryRow {
  const char* variable;
  const char* under;  // below the machine's root
};

class IsolatedMachineDirectories : public ::testing::TestWithParam<DirectoryRow> {};

TEST_P(IsolatedMachineDirectories, ProgramsSeeTheMachinesOwnDirectory) {
  const DirectoryRow& row = GetParam();
  IsolatedMachine machine;
  ASSERT_EQ(machine.Begin(), "");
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
                           return std::string(info.param.variable);
                         });

TEST(IsolatedMachine, RunKeepsBothStreamsAndTheExitCodeAndAddsTheExtraEnvironment) {
  IsolatedMachine machine;
  ASSERT_EQ(machine.Begin(), "");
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
  Outcome outcome = machine.Run({"/bin/sleep", "60"}, 100);
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(machine.End(), 0);
}

TEST(IsolatedMachine, EndKillsWhatTheTestLeftRunningAndGivesTheEnvironmentBack) {
  const std::optional<std::string> home = Variable("HOME");
  const std::optional<std::string> cache = Variable("XDG_CACHE_HOME");
  IsolatedMachine machine;
  ASSERT_EQ(machine.Begin(), "");
  const std::string root = machine.root();
  const pid_t started = machine.Start({"/bin/sleep", "60"});
  ASSERT_GT(started, 0);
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

}  // namespace
}  // namespace activation::testing
