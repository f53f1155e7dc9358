/*
 * Builds a TLS 1.3 SSL_CTX from an identity and makes connections whose peers are judged by
 * fingerprint. Create installs VerifyPinned for the whole context; NewConnection stores a pointer
 * to the connection's own PeerCheck in the SSL object, where VerifyPinned finds it during the
 * handshake. A refusal leaves a mark on the same object, which PeerCheckRefused reads afterwards.
 * Socket traffic goes through a BIO with its own read and write functions.
 */
#include "platform/remote/tls_context.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/remote/openssl_ptr.h"

namespace remote {

namespace {

// The slot under which an SSL object carries its PeerCheck pointer. It is reserved once per
// process, on first use; the function-local static makes that thread-safe.
int CheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The slot for the refusal mark; it reads as null until VerifyPinned sets it.
int RefusedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces OpenSSL's chain verification: the peer is exactly the certificate it presents, and it
// is trusted when its fingerprint is pinned. The handshake then proves that the peer holds the
// key of that certificate (CertificateVerify), which is all the pin needs.
int VerifyPinned(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const auto* check = ssl ? static_cast<const PeerCheck*>(SSL_get_ex_data(ssl, CheckIndex())) : nullptr;
  // A missing certificate, a missing check and an empty function all lead to refusal.
  if (leaf && check && *check && (*check)(FingerprintOf(leaf))) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // Any non-null value serves as the mark; the pointer is never followed.
  if (ssl) SSL_set_ex_data(ssl, RefusedIndex(), reinterpret_cast<void*>(1));
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

int QuietWrite(BIO* bio, const char* data, int length) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  ssize_t n;
  do n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  // Without the retry flag OpenSSL would take a full send buffer for a fatal error instead of
  // asking the caller to try again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int QuietRead(BIO* bio, char* data, int length) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  ssize_t n;
  do n = ::recv(fd, data, static_cast<size_t>(length), 0);
  while (n < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

const BIO_METHOD* QuietSocketMethod() {
  // Everything but reading and writing is the plain socket BIO's: its ctrl keeps the descriptor.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quiet socket");
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_meth_set_write(m, QuietWrite);
    BIO_meth_set_read(m, QuietRead);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewQuietSocketBio(int fd) {
  BIO* bio = BIO_new(QuietSocketMethod());
  if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

bool PeerCheckRefused(SSL* ssl) { return ssl && SSL_get_ex_data(ssl, RefusedIndex()) != nullptr; }

Result<std::shared_ptr<TlsContext>> TlsContext::Create(TlsRole role, const Identity& identity) {
  if (identity.empty()) return MakeError(E_INVALIDARG, "no identity for the TLS context");
  // Old entries in this thread's error queue could otherwise show up in the message built below.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(role == TlsRole::kServer ? TLS_server_method() : TLS_client_method()));
  bool ok = ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1;
  if (ok) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    // Needed besides SSL_OP_NO_TICKET, since under TLS 1.3 that option alone still lets a server
    // send stateful tickets.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // A write may take only part of the data, and a retry may pass the same bytes from another
    // address, as happens when a vector reallocates.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                    SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body come in one read instead of two.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    ok = SSL_CTX_use_certificate(ctx.get(), identity.certificate().get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx.get(), identity.key()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  }
  if (!ok) return MakeError(E_FAIL, "Cannot set up TLS 1.3 (" + TakeOpenSslErrors() + ")");
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT acts on the server side only; a client ignores it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyPinned, nullptr);
  return std::shared_ptr<TlsContext>(new TlsContext(role, ctx.release(), identity));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SSL* TlsContext::NewConnection(int fd, const PeerCheck* check) const {
  SslPtr ssl(SSL_new(ctx_));
  if (!ssl) return nullptr;
  BIO* bio = NewQuietSocketBio(fd);
  if (!bio) return nullptr;
  // Passing the same BIO twice hands over a single reference, so the SSL object frees it once.
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_ex_data(ssl.get(), CheckIndex(), const_cast<PeerCheck*>(check));
  if (role_ == TlsRole::kServer)
    SSL_set_accept_state(ssl.get());
  else
    SSL_set_connect_state(ssl.get());
  return ssl.release();
}

}  // namespace remote
