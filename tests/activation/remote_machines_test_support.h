// Test support: two simulated machines on loopback. The test process is the client machine
// "machine-a" (a configuration home of its own), and the test's activation service, with the
// configuration home of the fixture, is "machine-b", whose entry point listens on a free loopback
// port. Accounts of machine-b: alice (launch and access, login name "machine-b"), bob (access
// only, "machine-b-bob"), carol (launch only, "machine-b-carol") and dave (removed after his login
// was imported, "machine-b-dave"). Both sides use a keep-alive bound of kKeepAliveSeconds.
//
// Thread: the test's. XDG_CONFIG_HOME names machine-a's home while a test runs; AsMachine switches
// it for programs run meanwhile. The registry (XDG_DATA_HOME) is shared by both machines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/activation/client/activation.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/com_ptr.h"
#include "platform/remote/testing/remote_test_support.h"

namespace activation::testing {

using remote::testing::FreeLoopbackPort;

class RemoteActivationTest : public ActivationProcessTest {
 protected:
  static constexpr int kKeepAliveSeconds = 5;
  // A remote client that let go or died has its object released on machine-b within the
  // keep-alive bound and the keep-alive's own slack (a sixth of it), and the server COM started
  // there ends with it; 3 s more for a busy machine. A correctness bound, not a speed goal.
  static constexpr int kReleaseBoundMs = kKeepAliveSeconds * 1000 + kKeepAliveSeconds * 1000 / 6 + 3000;

  void SetUp() override;
  void TearDown() override;

  // Runs on machine-b's home before its service starts, for what the service's environment and
  // registry must hold (servers registered, settings written).
  virtual void PrepareMachineB() {}

  static void AsMachine(const std::string& config);
  std::string Bundle(const std::string& account) const { return root() + "/" + account + ".login"; }
  // Runs vantoro-remote with args under the current machine's home; its exit status.
  int Remote(std::vector<std::string> args);

  // CoCreateInstanceEx of the test server on a machine; *hr is the call's result.
  ComPtr<IUnknown> CreateOn(const std::u16string& machine, HRESULT* hr);

  std::string configA_;
  std::string configB_;
};

// The system's own servers on machine-b. They have windows, so the test's QT_QPA_PLATFORM is
// "offscreen" while it runs (COM on machine-b starts them with its service's environment) and is
// put back after.
class RemoteProgramsTest : public RemoteActivationTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // From PrepareMachineB: registers each of programs (build/bin names) on machine-b and gives its
  // part server a table of the sample parts.
  void RegisterWithSampleTable(const std::vector<std::string>& programs);

 private:
  std::optional<std::string> savedDisplay_;
};

}  // namespace activation::testing
