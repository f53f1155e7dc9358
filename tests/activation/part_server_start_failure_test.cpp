// The real part server, started by COM, that cannot open its table: the table's directory does
// not exist, or another process holds the table's header lock (the engine's own lock). The
// server registers its class object before it opens the table and then ends with exit code 1,
// after its error report on standard error. The activation must fail at once with
// CO_E_SERVER_EXEC_FAILURE, not with the disconnection of the server that took the activation,
// and the server's reason must be found where the clients' message and automate point: the
// server's log under XDG_STATE_HOME/vantoro.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "contract/Vantoro_TLB_client.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/client/service_link.h"
#include "platform/rpc/apartment.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/exception.h"
#include "platform/db/file_lock.h"

namespace {

using namespace std::chrono_literals;
using activation::testing::IsolatedMachine;

std::string BuildProgram(const std::string& name) { return IsolatedMachine::BuildProgram(name); }

std::string ReadText(const std::string& path) { return IsolatedMachine::ReadText(path); }

// Without a display the server's error box goes to its standard error, which is the point here;
// a display would show it to nobody and keep the server waiting for an answer.
class NoDisplay {
 public:
  NoDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~NoDisplay() {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct StartFailureRow {
  const char* name;
  bool lockHeader;     // the table exists and its header is locked; else its directory is missing
  const char* reason;  // part of the server's own message
};

// The programs of the test, and the component in this process, run without a display.
class PartServerStartFailureTest : public ::testing::TestWithParam<StartFailureRow> {
 protected:
  void SetUp() override { ASSERT_EQ(machine.Begin(), ""); }
  void TearDown() override { machine.End(); }

  // Points the PATH setting of "PartDB" at directory (vantoro.conf in XDG_CONFIG_HOME).
  void SetPartDbPath(const std::string& directory) const {
    ASSERT_TRUE(machine.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + directory + "\n"));
  }

  NoDisplay noDisplay;
  IsolatedMachine machine;
};

TEST_P(PartServerStartFailureTest, TheClientAndAutomateGetServerExecutionFailureNamingTheServersLog) {
  const StartFailureRow& row = GetParam();
  const std::string table = machine.root() + (row.lockHeader ? "/table" : "/no-such-directory");
  SetPartDbPath(table);
  ASSERT_EQ(machine.Run({BuildProgram("vantoro"), "/regserver"}).exitCode, 0);
  int tableFd = -1;
  if (row.lockHeader) {
    ASSERT_EQ(machine.Run({BuildProgram("partdb"), "create"}).exitCode, 0);
    tableFd = ::open((table + "/Parts.dbf").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(tableFd, 0);
    ASSERT_TRUE(dbf::LockByte(tableFd, dbf::HeaderLockOffset(), dbf::LockMode::kExclusive, 0ms, "busy").ok());
  }
  const std::string log = machine.root() + "/state/vantoro/vantoro.log";

  // automate starts the activation service, which the component below then uses too.
  activation::testing::Outcome automate =
      machine.Run({BuildProgram("automate"), "--new", "Vantoro.PartServer", "GetAll", "[0]"}, 60000);
  EXPECT_EQ(automate.exitCode, 1) << automate.err;
  EXPECT_NE(automate.err.find("hresult: 0x80080005\n"), std::string::npos) << automate.err;
  EXPECT_NE(automate.err.find(log), std::string::npos) << "automate names the log:\n" << automate.err;
  const std::string text = ReadText(log);
  EXPECT_NE(text.find(row.reason), std::string::npos) << log << " holds:\n" << text;

  {
    // The clients' component, connecting as the windows' Connect button does.
    Vantoro_TLB::TPartServer component(nullptr);
    component.SetConnectKind(ckRunningOrNew);
    try {
      component.Connect();
      ADD_FAILURE() << "the part server was reached";
    } catch (const EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode(), CO_E_SERVER_EXEC_FAILURE) << HResultHex(e.ErrorCode()) << " " << e.Message();
      EXPECT_EQ(e.Message().rfind("Server execution failed. ", 0), 0u) << e.Message();
      EXPECT_NE(e.Message().find(log), std::string::npos) << "the message names the log: " << e.Message();
      EXPECT_NE(e.Message().find(row.reason), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(component.Connected());
  }
  if (tableFd >= 0) ::close(tableFd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PartServerStartFailureTest,
    ::testing::Values(StartFailureRow{"no_table_directory", false, "does not exist"},
                      StartFailureRow{"table_header_locked", true, "Table locked by another user"}),
    [](const ::testing::TestParamInfo<StartFailureRow>& info) { return std::string(info.param.name); });

}  // namespace
