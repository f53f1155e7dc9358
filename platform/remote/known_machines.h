// The machines this user logs in to, from $XDG_CONFIG_HOME/vantoro/remote-machines.conf, each with
// its login under $XDG_CONFIG_HOME/vantoro/remote/logins/ (docs/remote.md):
//
//   [machine host1]
//   address = host1.example.org
//   port = 47010
//   certificate-sha256 = …     the pinned certificate of the machine
//   account = alice
//
// Machine names ignore letter case. The file decides which certificate this user trusts, so it is
// used only when others cannot change it (FileKind::kTrusted). Value types and free functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/result.h"
#include "platform/remote/certificate.h"
#include "platform/remote/identity.h"
#include "platform/remote/login_bundle.h"
#include "platform/remote/remote_paths.h"

namespace remote {

struct KnownMachine {
  std::string name;
  std::string address;  // what the system resolver is asked for
  uint16_t port = 0;
  Fingerprint fingerprint;
  std::string account;
};

struct KnownMachines {
  std::vector<KnownMachine> machines;
  // By name, ignoring letter case; nullptr when unknown.
  const KnownMachine* Find(const std::string& name) const;
};

Result<KnownMachines> ParseKnownMachines(std::string_view text, const std::string& file);
std::string FormatKnownMachines(const KnownMachines& known);
// The defaults (no machine) when the file does not exist.
Result<KnownMachines> LoadKnownMachines(const RemotePaths& paths);
Result<void> SaveKnownMachines(const RemotePaths& paths, const KnownMachines& known);

// Everything needed to connect to a machine and log in.
struct MachineLogin {
  KnownMachine machine;
  Certificate machineCertificate;
  Identity account;
};

// The login for a machine name. A name without a login fails with E_ACCESSDENIED (there is nothing
// to log in with); a stored login whose files disagree with the entry fails with E_FAIL.
Result<MachineLogin> LoadMachineLogin(const RemotePaths& paths, const std::string& machineName);

// Stores a bundle as the login for a machine: under name (default: the bundle's machine name) and
// address (default: the bundle's address hint). Replaces an earlier login for the same name.
Result<KnownMachine> ImportLogin(const RemotePaths& paths, const LoginBundle& bundle,
                                 const std::optional<std::string>& name, const std::optional<std::string>& address);

// Removes the entry and its login file. A name that is not known fails with E_INVALIDARG.
Result<void> ForgetMachine(const RemotePaths& paths, const std::string& name);

}  // namespace remote
