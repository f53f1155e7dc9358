// Identity: a private key and the self-signed certificate of its public key. A machine has one
// (it proves the machine to its clients) and so does every account (it proves the client).
//
// Keys are Ed25519. The private key is only ever written to files of mode 0600 (secret_file.h)
// and its PEM text never appears in a message. Copies share the key, which is never changed;
// safe on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/result.h"
#include "platform/remote/certificate.h"
#include "platform/remote/secret_file.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace remote {

class Identity {
 public:
  Identity() = default;

  // A new key pair and a certificate for it, valid from yesterday for 100 years, whose subject
  // and issuer are commonName.
  static Result<Identity> Generate(const std::string& commonName);
  // From PEM texts; the key must belong to the certificate. what names the source in messages.
  static Result<Identity> FromPem(std::string_view keyPem, std::string_view certPem, const std::string& what);
  // From a key file (which must pass the kSecret check) and a certificate file.
  static Result<Identity> Load(const std::string& keyPath, const std::string& certPath);
  // Writes both files with mode 0600.
  Result<void> Save(const std::string& keyPath, const std::string& certPath, Overwrite overwrite) const;

  bool empty() const { return !key_; }
  EVP_PKEY* key() const { return key_.get(); }
  const Certificate& certificate() const { return certificate_; }
  const Fingerprint& fingerprint() const { return certificate_.fingerprint(); }
  // The private key in PKCS#8 PEM form, for a key file or a login bundle.
  SecretText KeyPem() const;

 private:
  Identity(std::shared_ptr<EVP_PKEY> key, Certificate certificate)
      : key_(std::move(key)), certificate_(std::move(certificate)) {}

  std::shared_ptr<EVP_PKEY> key_;
  Certificate certificate_;
};

}  // namespace remote
