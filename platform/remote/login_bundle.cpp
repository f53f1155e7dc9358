#include "platform/remote/login_bundle.h"

#include <set>
#include <vector>

#include "platform/remote/ini_text.h"
#include "platform/remote/machine_config.h"

namespace remote {

namespace {

constexpr char kFormat[] = "vantoro-login-1";

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY"
  std::string_view text;
};

// Splits the PEM part into its blocks by their BEGIN and END lines. The blocks are only located
// here; OpenSSL decodes them.
Result<std::vector<PemBlock>> SplitPem(std::string_view text, const std::string& file) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t labelEnd = text.find("-----", pos + kBegin.size());
    if (labelEnd == std::string_view::npos) break;
    std::string label(text.substr(pos + kBegin.size(), labelEnd - pos - kBegin.size()));
    const std::string endLine = std::string(kEnd) + label + "-----";
    size_t end = text.find(endLine, labelEnd);
    if (end == std::string_view::npos) return MakeError(E_INVALIDARG, file + ": a " + label + " block has no end line");
    end += endLine.size();
    blocks.push_back({label, text.substr(pos, end - pos)});
    pos = end;
  }
  return blocks;
}

}  // namespace

SecretText FormatLoginBundle(const LoginBundle& b) {
  SecretText key = b.accountIdentity.KeyPem();
  std::string text;
  text.reserve(2048);
  text += "# Vantoro remote login: account \"" + b.account + "\" on machine \"" + b.machine + "\".\n";
  text += "# It holds the account's private key: keep it readable only by its owner, move it to the client\n";
  text += "# machine, run `vantoro-remote import-login FILE` there, then delete it.\n";
  text += std::string("format = ") + kFormat + "\n";
  text += "account = " + b.account + "\n";
  text += "machine = " + b.machine + "\n";
  text += "address = " + b.address + "\n";
  text += "port = " + std::to_string(b.port) + "\n";
  text += "machine-certificate-sha256 = " + b.machineCertificate.fingerprint().ToHex() + "\n";
  text += b.machineCertificate.ToPem();
  text += b.accountIdentity.certificate().ToPem();
  text += key.str();
  return SecretText(std::move(text));
}

Result<LoginBundle> ParseLoginBundle(std::string_view text, const std::string& file) {
  const size_t pemStart = text.find("-----BEGIN ");
  if (pemStart == std::string_view::npos) return MakeError(E_INVALIDARG, file + " is not a login bundle (no certificates)");
  // The settings part is lines without sections, before the first certificate.
  auto entries = ParseIniWithoutSections(text.substr(0, pemStart), file);
  if (!entries) return entries.error();
  LoginBundle bundle;
  std::set<std::string> seen;
  std::string format, machineFingerprint;
  for (const IniEntry& e : entries.value()) {
    const std::string where = IniWhere(file, e.line);
    if (!seen.insert(e.name).second) return MakeError(E_INVALIDARG, where + "'" + e.name + "' is set twice");
    if (e.name == "format") {
      format = e.value;
    } else if (e.name == "account") {
      if (!IsValidAccountName(e.value)) return MakeError(E_INVALIDARG, where + "the account name is not valid");
      bundle.account = e.value;
    } else if (e.name == "machine") {
      if (!IsValidMachineName(e.value)) return MakeError(E_INVALIDARG, where + "the machine name is not valid");
      bundle.machine = e.value;
    } else if (e.name == "address") {
      if (!IsValidMachineName(e.value)) return MakeError(E_INVALIDARG, where + "the address is not valid");
      bundle.address = e.value;
    } else if (e.name == "port") {
      std::optional<long> port = e.Number(1, 65535);
      if (!port) return MakeError(E_INVALIDARG, where + "port must be 1 to 65535");
      bundle.port = static_cast<uint16_t>(*port);
    } else if (e.name == "machine-certificate-sha256") {
      machineFingerprint = e.value;
    } else {
      return MakeError(E_INVALIDARG, where + "unknown setting '" + e.name + "'");
    }
  }
  if (format != kFormat)
    return MakeError(E_INVALIDARG, file + " is not a login bundle of format " + kFormat);
  if (bundle.account.empty() || bundle.machine.empty() || bundle.address.empty() || bundle.port == 0)
    return MakeError(E_INVALIDARG, file + ": account, machine, address and port must all be given");
  auto pinned = Fingerprint::Parse(machineFingerprint);
  if (!pinned) return MakeError(E_INVALIDARG, file + ": machine-certificate-sha256 must be 64 hexadecimal digits");

  auto blocks = SplitPem(text.substr(pemStart), file);
  if (!blocks) return blocks.error();
  const auto& b = blocks.value();
  if (b.size() != 3 || b[0].label != "CERTIFICATE" || b[1].label != "CERTIFICATE" || b[2].label != "PRIVATE KEY")
    return MakeError(E_INVALIDARG, file + ": expected the machine certificate, the account certificate and the account "
                                          "key, in that order");
  auto machine = Certificate::FromPem(b[0].text, file + " (machine certificate)");
  if (!machine) return machine.error();
  if (machine.value().fingerprint() != *pinned)
    return MakeError(E_INVALIDARG, file + ": the machine certificate does not match machine-certificate-sha256");
  auto identity = Identity::FromPem(b[2].text, b[1].text, file + " (account " + bundle.account + ")");
  if (!identity) return identity.error();
  bundle.machineCertificate = std::move(machine).value();
  bundle.accountIdentity = std::move(identity).value();
  return bundle;
}

Result<LoginBundle> ReadLoginBundle(const std::string& path) {
  auto text = ReadCheckedFile(path, FileKind::kSecret);
  if (!text) return text.error();
  if (!text.value()) return MakeError(E_FAIL, "The login bundle " + path + " does not exist");
  return ParseLoginBundle(text.value()->str(), path);
}

}  // namespace remote
