// LoginBundle: what a client machine needs to log in to a machine with one account, written by
// `vantoro-remote add-account` on the machine and read by `vantoro-remote import-login` on the
// client. docs/remote.md describes the file:
//
//   # comments
//   format = vantoro-login-1
//   account = alice
//   machine = host1
//   address = host1.example.org
//   port = 47010
//   machine-certificate-sha256 = …
//   -----BEGIN CERTIFICATE-----   the machine's certificate (pinned by the client)
//   -----BEGIN CERTIFICATE-----   the account's certificate
//   -----BEGIN PRIVATE KEY-----   the account's private key
//
// It holds a private key: it is written with mode 0600 and read only under the kSecret check.
// A value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/result.h"
#include "platform/remote/certificate.h"
#include "platform/remote/identity.h"
#include "platform/remote/secret_file.h"

namespace remote {

struct LoginBundle {
  std::string account;
  std::string machine;  // the machine's own name for itself
  std::string address;  // where clients reach it, as the machine suggests
  uint16_t port = 0;
  Certificate machineCertificate;
  Identity accountIdentity;
};

SecretText FormatLoginBundle(const LoginBundle& bundle);
// Every field is checked: names, port, the machine certificate against its fingerprint line, and
// the key against the account certificate. Messages never quote the file's PEM blocks.
Result<LoginBundle> ParseLoginBundle(std::string_view text, const std::string& file);
// Reads a bundle file under the kSecret check.
Result<LoginBundle> ReadLoginBundle(const std::string& path);

}  // namespace remote
