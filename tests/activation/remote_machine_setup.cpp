/*
 * Sets up a server and a client machine from one process by giving each its own XDG_CONFIG_HOME
 * and running the command-line programs under whichever home is current. Start finishes the server
 * first, because the client's import-login reads the bundle files that add-account wrote there.
 * The first failing step ends the setup with its message and leaves that step's machine current;
 * success leaves the client current.
 */
#include "tests/activation/remote_machine_setup.h"

#include "platform/remote/testing/remote_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace activation::testing {

std::string RemoteMachines::Start(const RemoteMachinesOptions& options) {
  serverConfig_ = env_->root() + "/config";
  clientConfig_ = env_->root() + "/" + options.clientName + "/config";
  port_ = remote::testing::FreeLoopbackPort();
  if (port_ <= 0) return "no free loopback port";
  const std::string keepAlive = std::to_string(options.keepAliveSeconds);

  AsServer();
  if (Remote({"init", "--machine-name", options.serverName, "--address", "127.0.0.1", "--port",
              std::to_string(port_)}) != 0)
    return "vantoro-remote init failed on " + options.serverName;
  for (const std::string& program : options.serverPrograms)
    if (IsolatedMachine::RunProgram({program, "-RegServer"}) != 0) return program + " -RegServer failed";
  for (const RemoteAccountSpec& account : options.accounts) {
    // An account with launch but not access gives: add-account NAME --output root/NAME.login
    // --launch.
    std::vector<std::string> args = {"add-account", account.name, "--output", Bundle(account.name)};
    if (account.launch) args.push_back("--launch");
    if (account.access) args.push_back("--access");
    if (Remote(args) != 0) return "vantoro-remote add-account " + account.name + " failed";
  }
  if (Remote({"configure", "--listen-address", "127.0.0.1", "--keepalive", keepAlive}) != 0)
    return "vantoro-remote configure failed on " + options.serverName;
  if (Remote({"enable"}) != 0) return "vantoro-remote enable failed";
  if (options.prepareServer) {
    // The callback must leave the server's home current, since the service started next inherits
    // it. Its message is returned unchanged.
    std::string failure = options.prepareServer();
    if (!failure.empty()) return failure;
  }
  // The service reads remote.conf when it starts, so it starts only now.
  if (IsolatedMachine::RunProgram({IsolatedMachine::ServiceProgram()}) != 0)
    return "the service of " + options.serverName + " did not start";

  AsClient();
  if (Remote({"init", "--machine-name", options.clientName}) != 0)
    return "vantoro-remote init failed on " + options.clientName;
  if (Remote({"configure", "--keepalive", keepAlive}) != 0) return "vantoro-remote configure failed on " + options.clientName;
  for (const RemoteAccountSpec& account : options.accounts)
    if (Remote({"import-login", Bundle(account.name), "--name", account.loginName}) != 0)
      return "vantoro-remote import-login " + account.name + " failed";
  return {};
}

// The switch is process-wide and reaches only programs started afterwards; those already running
// keep their home. Both paths are empty until Start fills them.
void RemoteMachines::AsServer() const { ::setenv("XDG_CONFIG_HOME", serverConfig_.c_str(), 1); }

void RemoteMachines::AsClient() const { ::setenv("XDG_CONFIG_HOME", clientConfig_.c_str(), 1); }

int RemoteMachines::Remote(std::vector<std::string> args) const {
  // args is a by-value copy, so prepending the program leaves the caller's list alone.
  args.insert(args.begin(), IsolatedMachine::BuildDir() + "/bin/vantoro-remote");
  return IsolatedMachine::RunProgram(args);
}

std::string RemoteMachines::Bundle(const std::string& account) const { return env_->root() + "/" + account + ".login"; }

}  // namespace activation::testing
