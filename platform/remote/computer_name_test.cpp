// This computer's name and name resolution through the system resolver.
#include "platform/remote/computer_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/remote/host_resolver.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::SpinUntil;
using testing::TempHome;

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(ComputerName, HostNameUnlessTheConfigurationNamesOne) {
  TempHome home;
  auto name = ThisComputerName();
  ASSERT_TRUE(name.ok()) << name.error().message;
  EXPECT_EQ(name.value(), HostName());

  MachineConfig config;
  config.machineName = "Lab-Server";
  ASSERT_TRUE(SaveMachineConfig(home.paths(), config).ok());
  EXPECT_EQ(ThisComputerName().value(), "Lab-Server");
  EXPECT_TRUE(IsThisComputer("lab-server"));
  EXPECT_TRUE(IsThisComputer("LAB-SERVER"));
  EXPECT_FALSE(IsThisComputer(HostName())) << "the configured name replaces the host name";
  EXPECT_FALSE(IsThisComputer(""));
}

TEST(ComputerName, UnreadableConfigurationMeansNoNameSoEveryNameIsAnotherMachine) {
  TempHome home;
  ASSERT_TRUE(SaveMachineConfig(home.paths(), MachineConfig{}).ok());
  std::ofstream(home.paths().machineConfig(), std::ios::app) << "nonsense\n";
  EXPECT_FALSE(ThisComputerName().ok());
  EXPECT_FALSE(IsThisComputer(HostName()));
}

TEST(ComputerName, ComparisonIgnoresLetterCaseTable) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"host1", "HOST1", true},   {"Host1", "hOST1", true},   {"host1", "host2", false},
      {"host1", "host1 ", false}, {"KÖNIG", "könig", true},   {"", "", true},
      {"host1", "", false},       {"host1.lan", "host1", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(SameComputerName(row.a, row.b), row.same) << "'" << row.a << "' vs '" << row.b << "'";
}

TEST(HostResolver, ResolvesAddressesAndNames) {
  auto numeric = ResolveHost("127.0.0.1", 47010);
  ASSERT_TRUE(numeric.ok()) << numeric.error().message;
  EXPECT_EQ(numeric.value().front().ToString(), "127.0.0.1:47010");
  auto v6 = ResolveHost("::1", 5);
  ASSERT_TRUE(v6.ok()) << v6.error().message;
  EXPECT_EQ(v6.value().front().ToString(), "[::1]:5");
  auto local = ResolveHost("localhost", 1);
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_FALSE(local.value().empty());
  auto unknown = ResolveHost("no-such-host.invalid", 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.code(), RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_NE(unknown.error().message.find("Cannot find machine 'no-such-host.invalid'"), std::string::npos);
}

TEST(HostResolver, AnswersOnTheEventLoopAndNotAfterDestruction) {
  testing::PrepareLinkTests();
  bool called = false;
  std::string first;
  auto resolver = HostResolver::Start("127.0.0.1", 9, [&](Result<std::vector<SocketAddress>> r) {
    called = true;
    if (r) first = r.value().front().ToString();
  });
  EXPECT_FALSE(called) << "never from inside Start";
  ASSERT_TRUE(SpinUntil([&] { return called; }, 10000));
  EXPECT_EQ(first, "127.0.0.1:9");

  bool late = false;
  auto dropped = HostResolver::Start("localhost", 9, [&](Result<std::vector<SocketAddress>>) { late = true; });
  dropped.reset();
  testing::SpinFor(100);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace remote
