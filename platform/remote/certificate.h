// Certificates and their fingerprints. Machines and accounts trust each other by pinning: a peer
// is accepted when the SHA-256 fingerprint of its certificate (over the DER encoding) is one this
// side was configured with; no certificate authority, chain or host name is involved.
//
// Value types, safe on any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/result.h"

typedef struct x509_st X509;

namespace remote {

struct Fingerprint {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits, the form the configuration files use.
  std::string ToHex() const;
  // "AB:CD:…", the form `openssl x509 -fingerprint -sha256` prints, for people comparing by eye.
  std::string ToDisplay() const;
  // Either form above, in any letter case.
  static std::optional<Fingerprint> Parse(std::string_view text);

  friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;
};

// An X.509 certificate. Copies share the underlying certificate, which is never changed.
class Certificate {
 public:
  Certificate() = default;
  // Takes over one reference to cert.
  explicit Certificate(X509* cert);

  // The first certificate of PEM text; what names the source in the error message.
  static Result<Certificate> FromPem(std::string_view pem, const std::string& what);

  bool empty() const { return !cert_; }
  X509* get() const { return cert_.get(); }
  const Fingerprint& fingerprint() const { return fingerprint_; }
  std::string ToPem() const;
  // The subject's common name ("vantoro machine host1").
  std::string CommonName() const;

 private:
  std::shared_ptr<X509> cert_;
  Fingerprint fingerprint_;
};

// The fingerprint of a certificate.
Fingerprint FingerprintOf(X509* cert);

}  // namespace remote
