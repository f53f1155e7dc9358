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

#include "clients/common/PartServerProxy.h"
#include "platform/activation/local_class_objects.h"
#include "platform/activation/local_running_objects.h"
#include "platform/activation/service_link.h"
#include "platform/rpc/apartment.h"
#include "platform/com/exception.h"
#include "platform/db/file_lock.h"
#include "server/process_test_support.h"

namespace {

using namespace std::chrono_literals;
using proctest::BuildProgram;
using proctest::Display;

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

class PartServerStartFailureTest : public ::testing::TestWithParam<StartFailureRow> {};

TEST_P(PartServerStartFailureTest, TheClientAndAutomateGetServerExecutionFailureNamingTheServersLog) {
  const StartFailureRow& row = GetParam();
  proctest::TestMachine machine;
  const std::string table = machine.Root() + (row.lockHeader ? "/table" : "/no-such-directory");
  machine.SetPartDbPath(table);
  ASSERT_EQ(machine.Run(BuildProgram("vantoro"), {"/regserver"}, Display::kNone).exitCode, 0);
  int tableFd = -1;
  if (row.lockHeader) {
    ASSERT_EQ(machine.Run(BuildProgram("partdb"), {"create"}, Display::kNone).exitCode, 0);
    tableFd = ::open((table + "/Parts.dbf").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(tableFd, 0);
    ASSERT_TRUE(dbf::LockByte(tableFd, dbf::HeaderLockOffset(), dbf::LockMode::kExclusive, 0ms, "busy").ok());
  }
  const std::string log = machine.Root() + "/state/vantoro/vantoro.log";

  // automate starts the activation service, which the component below then uses too.
  proctest::Outcome automate = machine.Run(BuildProgram("automate"), {"--new", "Vantoro.PartServer", "GetAll", "[0]"},
                                           Display::kNone, 60s);
  EXPECT_EQ(automate.exitCode, 1) << automate.err;
  EXPECT_NE(automate.err.find("hresult: 0x80080005\n"), std::string::npos) << automate.err;
  EXPECT_NE(automate.err.find(log), std::string::npos) << "automate names the log:\n" << automate.err;
  const std::string text = proctest::ReadText(log);
  EXPECT_NE(text.find(row.reason), std::string::npos) << log << " holds:\n" << text;

  {
    NoDisplay noDisplay;
    machine.Enter();
    ::unsetenv("QT_QPA_PLATFORM");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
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
    activation::ServiceLink::Instance().Reset();
    activation::LocalClassObjects::Instance().ResetForTesting();
    activation::LocalRunningObjects::Instance().ResetForTesting();
    CoUninitialize();
  }
  machine.Run(BuildProgram("vantoro-activation"), {"--stop"}, Display::kNone);
  if (tableFd >= 0) ::close(tableFd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PartServerStartFailureTest,
    ::testing::Values(StartFailureRow{"no_table_directory", false, "does not exist"},
                      StartFailureRow{"table_header_locked", true, "Table locked by another user"}),
    [](const ::testing::TestParamInfo<StartFailureRow>& info) { return std::string(info.param.name); });

}  // namespace
