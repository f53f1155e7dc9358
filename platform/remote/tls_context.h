// TlsContext: the OpenSSL context of one side of the remote link, made from this side's identity.
//
// Both sides speak TLS 1.3 only, present their certificate, and require the peer's: a server asks
// every client for its certificate and a client refuses a server that sends none. No chain is
// built and no certificate authority is consulted; instead the certificate check of every
// connection asks the connection's own PeerCheck about the peer certificate's fingerprint
// (certificate.h). Session tickets and resumption are off, so every connection proves its key
// anew and a removed account cannot come back through an old session.
//
// Shared (shared_ptr) and never changed after creation; the connections that use it may live on
// any thread, each on one.
#pragma once

#include <functional>
#include <memory>

#include "platform/com/result.h"
#include "platform/remote/certificate.h"
#include "platform/remote/identity.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace remote {

enum class TlsRole { kClient, kServer };

// Asked once per connection with the fingerprint of the peer's certificate; true accepts it.
using PeerCheck = std::function<bool(const Fingerprint&)>;

class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> Create(TlsRole role, const Identity& identity);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  TlsRole role() const { return role_; }
  SSL_CTX* get() const { return ctx_; }
  const Identity& identity() const { return identity_; }

  // A connection of this context over fd (not owned), whose peer certificate check calls *check.
  // *check must outlive the SSL object. Null when OpenSSL fails.
  SSL* NewConnection(int fd, const PeerCheck* check) const;

 private:
  TlsContext(TlsRole role, SSL_CTX* ctx, Identity identity) : role_(role), ctx_(ctx), identity_(std::move(identity)) {}

  TlsRole role_;
  SSL_CTX* ctx_;
  Identity identity_;
};

// A socket BIO over fd (not closed with the BIO) whose writes never raise SIGPIPE: a peer that
// vanishes mid-write gives EPIPE instead of killing the process, and no process-wide signal
// disposition needs to change.
BIO* NewQuietSocketBio(int fd);

// The peer certificate was refused by the PeerCheck of this connection (as opposed to a
// handshake that failed for another reason).
bool PeerCheckRefused(SSL* ssl);

}  // namespace remote
