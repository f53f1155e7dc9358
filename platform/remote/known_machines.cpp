#include "platform/remote/known_machines.h"

#include <strings.h>

#include <set>

#include "platform/remote/ini_text.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/secret_file.h"

namespace remote {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

const KnownMachine* KnownMachines::Find(const std::string& name) const {
  for (const KnownMachine& m : machines)
    if (SameName(m.name, name)) return &m;
  return nullptr;
}

Result<KnownMachines> ParseKnownMachines(std::string_view text, const std::string& file) {
  auto sections = ParseIni(text, file);
  if (!sections) return sections.error();
  KnownMachines known;
  for (const IniSection& section : sections.value()) {
    const std::string where = IniWhere(file, section.line);
    if (section.kind != "machine")
      return MakeError(E_INVALIDARG, where + "unknown section [" + section.kind + "]; expected [machine NAME]");
    KnownMachine m;
    m.name = section.argument;
    if (!IsValidMachineName(m.name)) return MakeError(E_INVALIDARG, where + "'" + m.name + "' is not a valid machine name");
    if (known.Find(m.name)) return MakeError(E_INVALIDARG, where + "machine " + m.name + " appears twice");
    std::set<std::string> seen;
    bool haveFingerprint = false;
    for (const IniEntry& e : section.entries) {
      const std::string at = IniWhere(file, e.line);
      if (!seen.insert(e.name).second) return MakeError(E_INVALIDARG, at + "'" + e.name + "' is set twice");
      if (e.name == "address") {
        if (!IsValidMachineName(e.value)) return MakeError(E_INVALIDARG, at + "address is not a valid host name or address");
        m.address = e.value;
      } else if (e.name == "port") {
        std::optional<long> port = e.Number(1, 65535);
        if (!port) return MakeError(E_INVALIDARG, at + "port must be 1 to 65535");
        m.port = static_cast<uint16_t>(*port);
      } else if (e.name == "certificate-sha256") {
        auto fp = Fingerprint::Parse(e.value);
        if (!fp) return MakeError(E_INVALIDARG, at + "certificate-sha256 must be 64 hexadecimal digits");
        m.fingerprint = *fp;
        haveFingerprint = true;
      } else if (e.name == "account") {
        if (!IsValidAccountName(e.value)) return MakeError(E_INVALIDARG, at + "the account name is not valid");
        m.account = e.value;
      } else {
        return MakeError(E_INVALIDARG, at + "unknown setting '" + e.name + "' in [machine " + m.name + "]");
      }
    }
    if (m.address.empty()) m.address = m.name;
    if (m.port == 0) m.port = kDefaultRemotePort;
    if (!haveFingerprint || m.account.empty())
      return MakeError(E_INVALIDARG, where + "machine " + m.name + " needs certificate-sha256 and account");
    known.machines.push_back(std::move(m));
  }
  return known;
}

std::string FormatKnownMachines(const KnownMachines& known) {
  std::string text =
      "# Machines this user logs in to (docs/remote.md). Written by vantoro-remote import-login.\n";
  for (const KnownMachine& m : known.machines) {
    text += "\n[machine " + m.name + "]\n";
    text += "address = " + m.address + "\n";
    text += "port = " + std::to_string(m.port) + "\n";
    text += "certificate-sha256 = " + m.fingerprint.ToHex() + "\n";
    text += "account = " + m.account + "\n";
  }
  return text;
}

Result<KnownMachines> LoadKnownMachines(const RemotePaths& paths) {
  const std::string file = paths.knownMachines();
  auto text = ReadCheckedFile(file, FileKind::kTrusted);
  if (!text) return text.error();
  if (!text.value()) return KnownMachines{};
  return ParseKnownMachines(text.value()->str(), file);
}

Result<void> SaveKnownMachines(const RemotePaths& paths, const KnownMachines& known) {
  TRY(EnsureDirectory(paths.vantoroDir()));
  return WritePrivateFile(paths.knownMachines(), FormatKnownMachines(known), Overwrite::kReplace);
}

Result<MachineLogin> LoadMachineLogin(const RemotePaths& paths, const std::string& machineName) {
  auto known = LoadKnownMachines(paths);
  if (!known) return known.error();
  const KnownMachine* m = known.value().Find(machineName);
  if (!m)
    return MakeError(E_ACCESSDENIED, "There is no login for machine '" + machineName +
                                         "' (vantoro-remote import-login stores one)");
  const std::string file = paths.loginFile(m->name);
  auto bundle = ReadLoginBundle(file);
  if (!bundle) return bundle.error();
  if (bundle.value().machineCertificate.fingerprint() != m->fingerprint || bundle.value().account != m->account)
    return MakeError(E_FAIL, "The login " + file + " does not match the entry of machine " + m->name + " in " +
                                 paths.knownMachines() + "; import the login again");
  return MachineLogin{*m, bundle.value().machineCertificate, bundle.value().accountIdentity};
}

Result<KnownMachine> ImportLogin(const RemotePaths& paths, const LoginBundle& bundle,
                                 const std::optional<std::string>& name, const std::optional<std::string>& address) {
  KnownMachine m;
  m.name = name.value_or(bundle.machine);
  m.address = address.value_or(bundle.address);
  m.port = bundle.port;
  m.fingerprint = bundle.machineCertificate.fingerprint();
  m.account = bundle.account;
  if (!IsValidMachineName(m.name)) return MakeError(E_INVALIDARG, "'" + m.name + "' is not a valid machine name");
  if (!IsValidMachineName(m.address)) return MakeError(E_INVALIDARG, "'" + m.address + "' is not a valid address");
  auto known = LoadKnownMachines(paths);
  if (!known) return known.error();
  TRY(EnsureDirectory(paths.vantoroDir()));
  TRY(EnsurePrivateDirectory(paths.privateDir()));
  TRY(EnsurePrivateDirectory(paths.loginsDir()));
  // The login file goes first: an entry never names a login that is not there.
  LoginBundle stored = bundle;
  stored.machine = m.name;
  stored.address = m.address;
  TRY(WritePrivateFile(paths.loginFile(m.name), FormatLoginBundle(stored).str(), Overwrite::kReplace));
  auto& machines = known.value().machines;
  std::erase_if(machines, [&](const KnownMachine& k) { return SameName(k.name, m.name); });
  machines.push_back(m);
  TRY(SaveKnownMachines(paths, known.value()));
  return m;
}

Result<void> ForgetMachine(const RemotePaths& paths, const std::string& name) {
  auto known = LoadKnownMachines(paths);
  if (!known) return known.error();
  const KnownMachine* m = known.value().Find(name);
  if (!m) return MakeError(E_INVALIDARG, "There is no login for machine '" + name + "'");
  const std::string file = paths.loginFile(m->name);
  std::erase_if(known.value().machines, [&](const KnownMachine& k) { return SameName(k.name, name); });
  TRY(SaveKnownMachines(paths, known.value()));
  return RemoveFile(file);
}

}  // namespace remote
