#include "platform/remote/client_hello.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <optional>

#include "platform/com/guid.h"

#include "platform/remote/openssl_ptr.h"

namespace remote {

namespace {

constexpr char kApartmentSuffix[] = ".apartment.vantoro";

struct ScanState {
  bool called = false;
  std::string serverName;
};

int ScanIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The server_name extension: list length u16, then entries of type u8, length u16, name.
std::string HostNameOf(const unsigned char* ext, size_t length) {
  if (length < 2) return {};
  size_t listLength = (size_t{ext[0]} << 8) | ext[1];
  if (listLength + 2 > length) return {};
  size_t at = 2, end = 2 + listLength;
  while (at + 3 <= end) {
    unsigned type = ext[at];
    size_t nameLength = (size_t{ext[at + 1]} << 8) | ext[at + 2];
    at += 3;
    if (at + nameLength > end) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(ext + at), nameLength);
    at += nameLength;
  }
  return {};
}

int OnClientHello(SSL* ssl, int* alert, void*) {
  auto* state = static_cast<ScanState*>(SSL_get_ex_data(ssl, ScanIndex()));
  state->called = true;
  const unsigned char* ext = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &length) == 1)
    state->serverName = HostNameOf(ext, length);
  // The scan has what it came for; this handshake goes no further.
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

SSL_CTX* ScanContext() {
  // Shared by every scan, never changed after it is made; it only ever parses a ClientHello.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c) SSL_CTX_set_client_hello_cb(c, OnClientHello, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

HelloScanResult ScanClientHello(std::span<const uint8_t> bytes) {
  HelloScanResult result;
  // A TLS handshake record (content type 22) must start the stream; anything else is not ours
  // to route.
  if (bytes.empty()) {
    result.scan = HelloScan::kIncomplete;
    return result;
  }
  if (bytes[0] != 22 || bytes.size() > kMaxHelloScanBytes) return result;
  SSL_CTX* ctx = ScanContext();
  if (!ctx) return result;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return result;
  BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return result;
  }
  // The end of the bytes means "more may come", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  ScanState state;
  SSL_set_ex_data(ssl.get(), ScanIndex(), &state);
  SSL_set_accept_state(ssl.get());
  int rc = SSL_do_handshake(ssl.get());
  if (state.called) {
    result.scan = HelloScan::kHello;
    result.serverName = std::move(state.serverName);
  } else if (rc <= 0 && SSL_get_error(ssl.get(), rc) == SSL_ERROR_WANT_READ) {
    result.scan = HelloScan::kIncomplete;
  }
  ERR_clear_error();
  return result;
}

std::string RouteServerName(const std::string& route) {
  constexpr std::string_view kPrefix = "apartment:";
  if (route.rfind(kPrefix, 0) != 0) return {};
  std::optional<GUID> id = GuidFromString(std::string_view(route).substr(kPrefix.size()));
  if (!id) return {};
  // The canonical text, so that every spelling of one id gives one name.
  const std::string text = "vantoro apartment route " + GuidToString(*id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned i = 0; i < 16; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name + kApartmentSuffix;
}

bool IsApartmentServerName(const std::string& name) {
  const std::string_view suffix = kApartmentSuffix;
  if (name.size() != 32 + suffix.size() || name.compare(32, suffix.size(), suffix) != 0) return false;
  return std::all_of(name.begin(), name.begin() + 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace remote
