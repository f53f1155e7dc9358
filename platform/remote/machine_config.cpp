#include "platform/remote/machine_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <set>

#include "platform/remote/ini_text.h"
#include "platform/remote/secret_file.h"

namespace remote {

namespace {

// ASCII only, whatever the process's locale: these names become file names and section names.
bool NameCharacters(const std::string& name, size_t maxLength, bool allowColon) {
  if (name.empty() || name.size() > maxLength || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || (allowColon && c == ':');
    if (!ok) return false;
  }
  return true;
}

bool IsIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

Result<void> ParseRemoteSection(const IniSection& section, const std::string& file, MachineConfig* config) {
  std::set<std::string> seen;
  for (const IniEntry& e : section.entries) {
    const std::string where = IniWhere(file, e.line);
    if (!seen.insert(e.name).second) return MakeError(E_INVALIDARG, where + "'" + e.name + "' is set twice");
    if (e.name == "enabled") {
      std::optional<bool> on = e.YesNo();
      if (!on) return MakeError(E_INVALIDARG, where + "enabled must be yes or no");
      config->enabled = *on;
    } else if (e.name == "port") {
      std::optional<long> number = e.Number(1, 65535);
      if (!number) return MakeError(E_INVALIDARG, where + "port must be 1 to 65535");
      config->port = static_cast<uint16_t>(*number);
    } else if (e.name == "listen-address") {
      if (!e.value.empty() && !IsIpAddress(e.value))
        return MakeError(E_INVALIDARG, where + "listen-address must be an IP address of this machine");
      config->listenAddress = e.value;
    } else if (e.name == "machine-name") {
      if (!e.value.empty() && !IsValidMachineName(e.value))
        return MakeError(E_INVALIDARG, where + "machine-name is not a valid machine name");
      config->machineName = e.value;
    } else if (e.name == "address") {
      if (!e.value.empty() && !IsValidMachineName(e.value))
        return MakeError(E_INVALIDARG, where + "address is not a valid host name or address");
      config->address = e.value;
    } else if (e.name == "keepalive-seconds") {
      std::optional<long> number = e.Number(1, 3600);
      if (!number)
        return MakeError(E_INVALIDARG, where + "keepalive-seconds must be 1 to 3600");
      config->keepAliveSeconds = static_cast<int>(*number);
    } else if (e.name == "handshake-timeout-seconds") {
      std::optional<long> number = e.Number(1, 300);
      if (!number)
        return MakeError(E_INVALIDARG, where + "handshake-timeout-seconds must be 1 to 300");
      config->handshakeTimeoutSeconds = static_cast<int>(*number);
    } else if (e.name == "max-pending-handshakes") {
      std::optional<long> number = e.Number(1, 10000);
      if (!number)
        return MakeError(E_INVALIDARG, where + "max-pending-handshakes must be 1 to 10000");
      config->maxPendingHandshakes = static_cast<int>(*number);
    } else {
      return MakeError(E_INVALIDARG, where + "unknown setting '" + e.name + "' in [remote]");
    }
  }
  return {};
}

Result<Account> ParseAccountSection(const IniSection& section, const std::string& file) {
  Account account;
  account.name = section.argument;
  if (!IsValidAccountName(account.name))
    return MakeError(E_INVALIDARG, IniWhere(file, section.line) + "'" + account.name + "' is not a valid account name");
  std::set<std::string> seen;
  bool haveFingerprint = false;
  for (const IniEntry& e : section.entries) {
    const std::string where = IniWhere(file, e.line);
    if (!seen.insert(e.name).second) return MakeError(E_INVALIDARG, where + "'" + e.name + "' is set twice");
    if (e.name == "certificate-sha256") {
      auto fp = Fingerprint::Parse(e.value);
      if (!fp) return MakeError(E_INVALIDARG, where + "certificate-sha256 must be 64 hexadecimal digits");
      account.fingerprint = *fp;
      haveFingerprint = true;
    } else if (e.name == "launch") {
      std::optional<bool> yes = e.YesNo();
      if (!yes) return MakeError(E_INVALIDARG, where + "launch must be yes or no");
      account.mayLaunch = *yes;
    } else if (e.name == "access") {
      std::optional<bool> yes = e.YesNo();
      if (!yes) return MakeError(E_INVALIDARG, where + "access must be yes or no");
      account.mayAccess = *yes;
    } else {
      return MakeError(E_INVALIDARG, where + "unknown setting '" + e.name + "' in [account " + account.name + "]");
    }
  }
  if (!haveFingerprint)
    return MakeError(E_INVALIDARG, IniWhere(file, section.line) + "account " + account.name + " has no certificate-sha256");
  return account;
}

}  // namespace

bool IsValidAccountName(const std::string& name) { return NameCharacters(name, 64, false); }

bool IsValidMachineName(const std::string& name) { return NameCharacters(name, 253, true); }

const Account* MachineConfig::FindAccount(const Fingerprint& fingerprint) const {
  for (const Account& a : accounts)
    if (a.fingerprint == fingerprint) return &a;
  return nullptr;
}

const Account* MachineConfig::FindAccount(const std::string& name) const {
  for (const Account& a : accounts)
    if (a.name == name) return &a;
  return nullptr;
}

Result<MachineConfig> ParseMachineConfig(std::string_view text, const std::string& file) {
  auto sections = ParseIni(text, file);
  if (!sections) return sections.error();
  MachineConfig config;
  bool haveRemote = false;
  std::set<Fingerprint> fingerprints;
  for (const IniSection& section : sections.value()) {
    const std::string where = IniWhere(file, section.line);
    if (section.kind == "remote" && section.argument.empty()) {
      if (haveRemote) return MakeError(E_INVALIDARG, where + "[remote] appears twice");
      haveRemote = true;
      TRY(ParseRemoteSection(section, file, &config));
    } else if (section.kind == "account") {
      auto account = ParseAccountSection(section, file);
      if (!account) return account.error();
      if (config.FindAccount(account.value().name))
        return MakeError(E_INVALIDARG, where + "account " + account.value().name + " appears twice");
      if (!fingerprints.insert(account.value().fingerprint).second)
        return MakeError(E_INVALIDARG, where + "account " + account.value().name +
                                           " has the certificate of another account");
      config.accounts.push_back(std::move(account).value());
    } else {
      return MakeError(E_INVALIDARG, where + "unknown section [" + section.kind +
                                         (section.argument.empty() ? "" : " " + section.argument) + "]");
    }
  }
  return config;
}

std::string FormatMachineConfig(const MachineConfig& c) {
  std::string text =
      "# Remote access to this machine (docs/remote.md). Written by vantoro-remote; edits by hand are kept\n"
      "# only until the next change through the command.\n"
      "[remote]\n";
  text += std::string("enabled = ") + YesNo(c.enabled) + "\n";
  text += "port = " + std::to_string(c.port) + "\n";
  if (!c.listenAddress.empty()) text += "listen-address = " + c.listenAddress + "\n";
  if (!c.machineName.empty()) text += "machine-name = " + c.machineName + "\n";
  if (!c.address.empty()) text += "address = " + c.address + "\n";
  text += "keepalive-seconds = " + std::to_string(c.keepAliveSeconds) + "\n";
  text += "handshake-timeout-seconds = " + std::to_string(c.handshakeTimeoutSeconds) + "\n";
  text += "max-pending-handshakes = " + std::to_string(c.maxPendingHandshakes) + "\n";
  for (const Account& a : c.accounts) {
    text += "\n[account " + a.name + "]\n";
    text += "certificate-sha256 = " + a.fingerprint.ToHex() + "\n";
    text += std::string("launch = ") + YesNo(a.mayLaunch) + "\n";
    text += std::string("access = ") + YesNo(a.mayAccess) + "\n";
  }
  return text;
}

Result<MachineConfig> LoadMachineConfig(const RemotePaths& paths) {
  const std::string file = paths.machineConfig();
  auto text = ReadCheckedFile(file, FileKind::kTrusted);
  if (!text) return text.error();
  if (!text.value()) return MachineConfig{};
  return ParseMachineConfig(text.value()->str(), file);
}

Result<void> SaveMachineConfig(const RemotePaths& paths, const MachineConfig& config) {
  TRY(EnsureDirectory(paths.vantoroDir()));
  return WritePrivateFile(paths.machineConfig(), FormatMachineConfig(config), Overwrite::kReplace);
}

}  // namespace remote
