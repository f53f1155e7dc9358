/*
 * Wraps OpenSSL certificates and computes, prints and parses their SHA-256 fingerprints. A
 * Certificate computes its fingerprint once, on construction, and keeps it beside the shared X509.
 * PEM text passes through memory BIOs in both directions.
 */
#include "platform/remote/certificate.h"

#include <openssl/pem.h>

#include <cctype>

#include "platform/remote/openssl_ptr.h"

namespace remote {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for a character that is not a hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string Fingerprint::ToHex() const {
  std::string text;
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string Fingerprint::ToDisplay() const {
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ':';
    text += static_cast<char>(std::toupper(kHex[b >> 4]));
    text += static_cast<char>(std::toupper(kHex[b & 15]));
  }
  return text;
}

std::optional<Fingerprint> Fingerprint::Parse(std::string_view text) {
  Fingerprint fp;
  // 32 pairs with 31 colons make 95 characters, and without colons 64. The length fixes the form,
  // so the loop cannot read past the end and mixed forms fail.
  const bool colons = text.size() == 32 * 3 - 1;
  if (text.size() != 64 && !colons) return std::nullopt;
  size_t pos = 0;
  for (size_t i = 0; i < 32; ++i) {
    if (colons && i > 0) {
      if (text[pos] != ':') return std::nullopt;
      ++pos;
    }
    int high = HexValue(text[pos]), low = HexValue(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    fp.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    pos += 2;
  }
  return fp;
}

Fingerprint FingerprintOf(X509* cert) {
  Fingerprint fp;
  unsigned int length = 0;
  if (!X509_digest(cert, EVP_sha256(), fp.bytes.data(), &length) || length != fp.bytes.size()) fp = Fingerprint{};
  return fp;
}

Certificate::Certificate(X509* cert) : cert_(cert, X509_free), fingerprint_(FingerprintOf(cert)) {}

Result<Certificate> Certificate::FromPem(std::string_view pem, const std::string& what) {
  // Empties OpenSSL's error queue for this thread, so that older failures do not end up in the
  // message below.
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) return MakeError(E_FAIL, what + " holds no readable certificate (" + TakeOpenSslErrors() + ")");
  return Certificate(cert);
}

std::string Certificate::ToPem() const {
  if (!cert_) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert_.get())) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and is gone once it is freed, so it is copied here.
  return std::string(data, static_cast<size_t>(length));
}

std::string Certificate::CommonName() const {
  if (!cert_) return {};
  X509_NAME* subject = X509_get_subject_name(cert_.get());
  char name[256] = {};
  // A negative result means the subject has no common name; longer names are cut to fit the
  // buffer.
  if (X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof name) < 0) return {};
  return name;
}

}  // namespace remote
