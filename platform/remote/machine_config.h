// MachineConfig: this machine's remote access, from $XDG_CONFIG_HOME/vantoro/remote.conf
// (docs/remote.md describes the file):
//
//   [remote]
//   enabled = yes
//   port = 47010
//   [account alice]
//   certificate-sha256 = 3f9a…   (64 hexadecimal digits)
//   launch = yes
//   access = yes
//
// Without the file remote access is off. The file decides who may reach this machine, so it is
// used only when it belongs to this user and others cannot change it (FileKind::kTrusted); every
// unknown section or setting is an error, so a misspelt right never passes silently. A value type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/result.h"
#include "platform/remote/certificate.h"
#include "platform/remote/remote_paths.h"

namespace remote {

inline constexpr uint16_t kDefaultRemotePort = 47010;
inline constexpr int kDefaultKeepAliveSeconds = 30;
inline constexpr int kDefaultHandshakeTimeoutSeconds = 10;
inline constexpr int kDefaultMaxPendingHandshakes = 64;

struct Account {
  std::string name;
  Fingerprint fingerprint;  // of the account's certificate
  bool mayLaunch = false;   // may create objects, starting their servers when needed
  bool mayAccess = false;   // may call the objects it holds

  bool HasAnyRight() const { return mayLaunch || mayAccess; }
};

struct MachineConfig {
  bool enabled = false;
  uint16_t port = kDefaultRemotePort;
  std::string listenAddress;  // an IP address to listen on; empty: every address of the machine
  std::string machineName;    // this computer's name; empty: the host name
  std::string address;        // the address login bundles suggest to clients; empty: the name
  int keepAliveSeconds = kDefaultKeepAliveSeconds;
  int handshakeTimeoutSeconds = kDefaultHandshakeTimeoutSeconds;
  int maxPendingHandshakes = kDefaultMaxPendingHandshakes;
  std::vector<Account> accounts;

  const Account* FindAccount(const Fingerprint& fingerprint) const;
  const Account* FindAccount(const std::string& name) const;
};

// Letters, digits, '.', '-' and '_', 1 to 64 characters, not starting with '.' or '-'.
bool IsValidAccountName(const std::string& name);
// A host name or an address: letters, digits, '.', '-', '_' and ':' (IPv6), 1 to 253 characters,
// not starting with '.' or '-'. Machine names are compared ignoring letter case.
bool IsValidMachineName(const std::string& name);

Result<MachineConfig> ParseMachineConfig(std::string_view text, const std::string& file);
std::string FormatMachineConfig(const MachineConfig& config);

// The configuration of paths.machineConfig(); the defaults (remote access off) when the file does
// not exist.
Result<MachineConfig> LoadMachineConfig(const RemotePaths& paths);
// Replaces the file atomically (mode 0600), creating the directory when needed.
Result<void> SaveMachineConfig(const RemotePaths& paths, const MachineConfig& config);

}  // namespace remote
