#include "platform/remote/identity.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/remote/openssl_ptr.h"

namespace remote {

namespace {

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<Identity> Identity::Generate(const std::string& commonName) {
  ERR_clear_error();
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return MakeError(E_FAIL, "Cannot create a key pair (" + TakeOpenSslErrors() + ")");
  X509Ptr cert(X509_new());
  if (!cert) return MakeError(E_OUTOFMEMORY, "Cannot create a certificate");
  // A random serial keeps two certificates of one name apart.
  uint8_t serialBytes[16];
  BIGNUM* serial = nullptr;
  bool ok = RAND_bytes(serialBytes, sizeof serialBytes) == 1;
  serialBytes[0] &= 0x7F;
  if (ok) serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) &&
       X509_time_adj_ex(X509_getm_notAfter(cert.get()), 36525, 0, nullptr) && X509_set_pubkey(cert.get(), key.get()) == 1 &&
       AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  // Ed25519 signs the whole message itself, so no digest is named.
  ok = ok && X509_sign(cert.get(), key.get(), nullptr) > 0;
  if (!ok) return MakeError(E_FAIL, "Cannot create a certificate for " + commonName + " (" + TakeOpenSslErrors() + ")");
  return Identity(Share(key.release()), Certificate(cert.release()));
}

Result<Identity> Identity::FromPem(std::string_view keyPem, std::string_view certPem, const std::string& what) {
  ERR_clear_error();
  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) {
    ERR_clear_error();
    return MakeError(E_FAIL, what + ": the private key cannot be read");
  }
  auto shared = Share(key);
  auto certificate = Certificate::FromPem(certPem, what);
  if (!certificate) return certificate.error();
  if (X509_check_private_key(certificate.value().get(), key) != 1) {
    ERR_clear_error();
    return MakeError(E_FAIL, what + ": the private key does not belong to the certificate");
  }
  return Identity(std::move(shared), std::move(certificate).value());
}

Result<Identity> Identity::Load(const std::string& keyPath, const std::string& certPath) {
  auto key = ReadCheckedFile(keyPath, FileKind::kSecret);
  if (!key) return key.error();
  if (!key.value()) return MakeError(E_FAIL, "The key file " + keyPath + " does not exist");
  auto cert = ReadCheckedFile(certPath, FileKind::kTrusted);
  if (!cert) return cert.error();
  if (!cert.value()) return MakeError(E_FAIL, "The certificate file " + certPath + " does not exist");
  return FromPem(key.value()->str(), cert.value()->str(), keyPath);
}

Result<void> Identity::Save(const std::string& keyPath, const std::string& certPath, Overwrite overwrite) const {
  if (!key_) return MakeError(E_UNEXPECTED, "no identity to save");
  SecretText pem = KeyPem();
  if (pem.empty()) return MakeError(E_FAIL, "Cannot encode the private key for " + keyPath);
  TRY(WritePrivateFile(keyPath, pem.str(), overwrite));
  return WritePrivateFile(certPath, certificate_.ToPem(), overwrite);
}

SecretText Identity::KeyPem() const {
  if (!key_) return {};
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return SecretText(std::string(data, static_cast<size_t>(length)));
}

}  // namespace remote
