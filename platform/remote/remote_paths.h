// Where the remote-access files of this user live (docs/remote.md):
//
//   $XDG_CONFIG_HOME/vantoro/remote.conf            this machine's remote access and its accounts
//   $XDG_CONFIG_HOME/vantoro/remote-machines.conf   the machines this user logs in to
//   $XDG_CONFIG_HOME/vantoro/remote/                mode 0700
//       machine.key, machine.crt                    this machine's identity (0600)
//       logins/<machine>.login                      imported login bundles (0600)
//
// $HOME/.config stands for $XDG_CONFIG_HOME when that is unset, empty or not absolute, so a test
// or a second simulated machine isolates itself by setting HOME and XDG_CONFIG_HOME. A value type.
#pragma once

#include <string>

namespace remote {

class RemotePaths {
 public:
  // From the environment at the moment of the call.
  static RemotePaths FromEnvironment();
  // Below an explicit configuration home (what $XDG_CONFIG_HOME would be).
  static RemotePaths Under(const std::string& configHome);

  const std::string& vantoroDir() const { return dir_; }
  std::string machineConfig() const { return dir_ + "/remote.conf"; }
  std::string knownMachines() const { return dir_ + "/remote-machines.conf"; }
  std::string privateDir() const { return dir_ + "/remote"; }
  std::string machineKey() const { return privateDir() + "/machine.key"; }
  std::string machineCertificate() const { return privateDir() + "/machine.crt"; }
  std::string loginsDir() const { return privateDir() + "/logins"; }
  // The login of a machine; names are stored in lower case because machine names ignore case.
  std::string loginFile(const std::string& machine) const;

 private:
  explicit RemotePaths(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace remote
