// Two simulated machines on loopback, set up without any test framework so that process tests and
// benchmarks can share it. The calling process is the client machine; the server machine is the
// activation service started with the configuration home the IsolatedMachine made
// (root/config), whose entry point listens on a free port of 127.0.0.1. The client machine's
// configuration home is root/<client name>/config. Both machines share HOME, XDG_RUNTIME_DIR and
// the registry (XDG_DATA_HOME): only the remote-access files tell them apart, which is all the
// remote path reads.
//
// Thread: the caller's. XDG_CONFIG_HOME names the client's home after Start; AsServer and
// AsClient switch it for the programs run meanwhile. The IsolatedMachine's End stops the service
// and removes both homes; switch to the server (AsServer) before it, so that --stop runs as the
// machine that started the service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"

namespace activation::testing {

struct RemoteAccountSpec {
  std::string name;                 // the account on the server machine
  bool launch = false;
  bool access = false;
  std::string loginName;            // the client's name for the server machine with this login
};

struct RemoteMachinesOptions {
  std::string serverName = "machine-b";
  std::string clientName = "machine-a";
  int keepAliveSeconds = 30;  // both sides: a different bound on each would only confuse a reader
  std::vector<RemoteAccountSpec> accounts;
  // Programs run with -RegServer on the server machine before its service starts.
  std::vector<std::string> serverPrograms;
  // Runs as the server machine after the accounts are made and before its service starts; a
  // message on failure.
  std::function<std::string()> prepareServer;
};

class RemoteMachines {
 public:
  // env has begun (HOME and XDG_* set) and outlives this object.
  explicit RemoteMachines(IsolatedMachine* env) : env_(env) {}
  RemoteMachines(const RemoteMachines&) = delete;
  RemoteMachines& operator=(const RemoteMachines&) = delete;

  // The server machine: identity, accounts, remote access on, its service running. The client
  // machine: identity, the same keep-alive bound, each account's login imported. A message naming
  // the step that failed, or empty when both are ready.
  std::string Start(const RemoteMachinesOptions& options);

  void AsServer() const;
  void AsClient() const;
  // Runs vantoro-remote under the current machine's home; its exit status.
  int Remote(std::vector<std::string> args) const;
  // Where add-account wrote an account's login bundle.
  std::string Bundle(const std::string& account) const;

  const std::string& serverConfig() const { return serverConfig_; }
  const std::string& clientConfig() const { return clientConfig_; }
  int port() const { return port_; }

 private:
  IsolatedMachine* env_;
  std::string serverConfig_;
  std::string clientConfig_;
  int port_ = 0;
};

}  // namespace activation::testing
