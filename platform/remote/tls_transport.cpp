#include "platform/remote/tls_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "platform/remote/client_hello.h"
#include "platform/remote/openssl_ptr.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// What may wait unsent for a peer before the link is given up: room for the largest RPC frame
// several times over, but not for a peer that sends calls and never reads the replies.
constexpr size_t kMaxUnsent = size_t{256} << 20;
// The most plaintext one TLS record carries (SSL_read gives at most one record's).
constexpr size_t kMaxPlainRecord = 16384;

int Seconds(std::chrono::milliseconds ms, int minimum) {
  return std::max(minimum, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(ms).count()));
}

// Latency matters more than segment count for calls, and a peer machine that vanishes must be
// noticed by the kernel too, not only by the keep-alive of an idle link.
void TuneSocket(int fd, const TlsTimings& timings) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = Seconds(timings.keepAlive / 3, 1), interval = Seconds(timings.keepAlive / 9, 1), count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  unsigned int userTimeout = static_cast<unsigned int>(timings.keepAlive.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

bool PrintableRoute(const std::string& route) {
  if (route.empty() || route.size() > kMaxRouteLength) return false;
  return std::all_of(route.begin(), route.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string Milliseconds(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

std::unique_ptr<TlsTransport> TlsTransport::Start(std::shared_ptr<TlsContext> ctx, int fd, PeerCheck check,
                                                  std::string route, TlsTimings timings, std::string description,
                                                  ReadyHandler onReady) {
  return std::unique_ptr<TlsTransport>(new TlsTransport(std::move(ctx), fd, std::move(check), std::move(route),
                                                        timings, std::move(description), std::move(onReady)));
}

TlsTransport::TlsTransport(std::shared_ptr<TlsContext> ctx, int fd, PeerCheck check, std::string route,
                           TlsTimings timings, std::string description, ReadyHandler onReady)
    : ctx_(std::move(ctx)),
      role_(ctx_->role()),
      fd_(fd),
      check_(std::move(check)),
      route_(std::move(route)),
      timings_(timings),
      description_(std::move(description)),
      onReady_(std::move(onReady)),
      alive_(std::make_shared<bool>(true)) {
  TuneSocket(fd_, timings_);
  context_ = new QObject;
  readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(readNotifier_, &QSocketNotifier::activated, [this] { Pump(); });
  writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  QObject::connect(writeNotifier_, &QSocketNotifier::activated, [this] { Pump(); });
  deadline_ = new QTimer;
  deadline_->setSingleShot(true);
  QObject::connect(deadline_, &QTimer::timeout, [this] {
    Fail(RPC_S_SERVER_UNAVAILABLE_HR, "no completed handshake within " + Milliseconds(timings_.handshakeTimeout));
  });
  deadline_->start(static_cast<int>(std::min<int64_t>(timings_.handshakeTimeout.count(), INT_MAX)));

  if (role_ == TlsRole::kClient && !PrintableRoute(route_)) {
    ScheduleFailure(E_INVALIDARG, "the route must be 1 to 256 printable characters");
    return;
  }
  ssl_ = ctx_->NewConnection(fd_, &check_);
  if (!ssl_) {
    ScheduleFailure(E_OUTOFMEMORY, "cannot start TLS (" + TakeOpenSslErrors() + ")");
    return;
  }
  // A route that a server process serves itself names it in the ClientHello, so the machine's
  // entry point can hand the connection to that process before the handshake.
  if (role_ == TlsRole::kClient) {
    if (const std::string name = RouteServerName(route_); !name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
  }
  // A client speaks first; starting its handshake now saves a trip through the event loop. The
  // server waits for the ClientHello, which wakes its read notifier.
  if (role_ == TlsRole::kClient) {
    auto alive = alive_;
    QTimer::singleShot(0, context_, [this, alive] {
      if (*alive) Pump();
    });
  }
}

TlsTransport::~TlsTransport() {
  *alive_ = false;
  client_ = nullptr;
  onReady_ = nullptr;
  Close();
}

bool TlsTransport::BeforeReady() const {
  return state_ == State::kHandshaking || state_ == State::kAwaitingRoute || state_ == State::kAwaitingWelcome;
}

void TlsTransport::SetClient(rpc::TransportClient* client) {
  client_ = client;
  if (client_ && !stash_.empty()) {
    auto alive = alive_;
    QTimer::singleShot(0, context_, [this, alive] {
      if (*alive) Pump();
    });
  }
}

void TlsTransport::Pump() {
  // A link whose failure is on its way does nothing more until it is reported.
  if (state_ == State::kClosed || failureScheduled_ || !ssl_) return;
  auto alive = alive_;
  wantWrite_ = false;
  if (state_ == State::kHandshaking) {
    StepHandshake();
    if (!*alive || state_ == State::kClosed) return;
  }
  if (state_ != State::kHandshaking) {
    if (!DeliverStash()) return;
    Flush();
    if (failureScheduled_) return;
    ReadAll();
    if (!*alive || state_ == State::kClosed) return;
  }
  UpdateNotifiers();
}

void TlsTransport::StepHandshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    if (X509* peer = SSL_get0_peer_certificate(ssl_)) peerFingerprint_ = FingerprintOf(peer);
    if (role_ == TlsRole::kClient) {
      state_ = State::kAwaitingWelcome;
      QueueControl(ChunkKind::kOpen,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(route_.data()), route_.size()));
    } else {
      state_ = State::kAwaitingRoute;
    }
    return;
  }
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return;
  if (err == SSL_ERROR_WANT_WRITE) {
    wantWrite_ = true;
    return;
  }
  std::string why;
  HRESULT hr = ClassifyTlsFailure(err, &why);
  Fail(hr, why);
}

HRESULT TlsTransport::ClassifyTlsFailure(int sslError, std::string* why) {
  fatal_ = sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL;
  if (PeerCheckRefused(ssl_)) {
    ERR_clear_error();
    *why = role_ == TlsRole::kClient ? "the machine's certificate is not the one this login trusts"
                                     : "the client's certificate belongs to no account of this machine";
    return E_ACCESSDENIED;
  }
  if (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    *why = "the peer closed the connection";
    return RPC_S_SERVER_UNAVAILABLE_HR;
  }
  const unsigned long first = ERR_peek_error();
  const int reason = ERR_GET_REASON(first);
  const bool alert = ERR_GET_LIB(first) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET;
  const bool eof = ERR_GET_LIB(first) == ERR_LIB_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  const std::string detail = TakeOpenSslErrors();
  if (alert) {
    // The peer refused the handshake: for a client that means its login.
    *why = "the peer refused the TLS handshake (" + detail + ")";
    return E_ACCESSDENIED;
  }
  if (eof) {
    *why = "the peer closed the connection";
    return RPC_S_SERVER_UNAVAILABLE_HR;
  }
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    *why = "the peer presented no certificate";
    return E_ACCESSDENIED;
  }
  *why = "the TLS 1.3 handshake failed (" + detail + ")";
  return role_ == TlsRole::kServer ? E_ACCESSDENIED : RPC_S_SERVER_UNAVAILABLE_HR;
}

void TlsTransport::QueueControl(ChunkKind kind, std::span<const uint8_t> body) { AppendChunk(&wire_, kind, body); }

void TlsTransport::Flush() {
  if (state_ == State::kClosed || state_ == State::kHandshaking || fatal_ || !ssl_) return;
  while (wireOffset_ < wire_.size()) {
    ERR_clear_error();
    const size_t remaining = std::min<size_t>(wire_.size() - wireOffset_, INT_MAX);
    int n = SSL_write(ssl_, wire_.data() + wireOffset_, static_cast<int>(remaining));
    if (n > 0) {
      wireOffset_ += static_cast<size_t>(n);
      // The socket had been full and now takes bytes again: the peer is reading. (Writes into a
      // socket that never filled prove nothing; a stopped peer's kernel still takes them.)
      lastSent_ = Clock::now();
      if (writeBlocked_) lastSignOfLife_ = lastSent_;
      writeBlocked_ = false;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE) {
      wantWrite_ = true;
      writeBlocked_ = true;
      if (writeNotifier_) writeNotifier_->setEnabled(true);
      // Keep the unsent part only; OpenSSL accepts the moved buffer on the retry.
      if (wireOffset_ > 0) {
        wire_.erase(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(wireOffset_));
        wireOffset_ = 0;
      }
      return;
    }
    if (err == SSL_ERROR_WANT_READ) return;  // the read notifier brings the retry
    if (BeforeReady()) {
      // A machine that refuses this side's certificate sends its alert and closes, which can
      // make the first write after the handshake fail; the alert, still to be read, is why.
      std::string detail = TakeOpenSslErrors();
      char byte = 0;
      int r = SSL_read(ssl_, &byte, 1);
      if (r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL) {
        std::string why;
        HRESULT hr = ClassifyTlsFailure(SSL_ERROR_SSL, &why);
        fatal_ = true;
        ScheduleFailure(hr, why);
        return;
      }
      ERR_clear_error();
      fatal_ = true;
      ScheduleFailure(RPC_S_SERVER_UNAVAILABLE_HR, "cannot send to the peer (" + detail + ")");
      return;
    }
    fatal_ = true;
    ScheduleFailure(RPC_E_DISCONNECTED, "cannot send to the peer (" + TakeOpenSslErrors() + ")");
    return;
  }
  wire_.clear();
  wireOffset_ = 0;
}

void TlsTransport::ReadAll() {
  auto alive = alive_;
  if (readBuffer_.empty()) readBuffer_.resize(64 * 1024);
  // A bounded amount per wake-up: a fast sender must not keep the apartment's loop from its
  // timers (keep-alive included) and its other links. The rest waits in the socket, whose
  // notifier fires again; bytes OpenSSL already holds get a wake-up of their own.
  size_t budget = 256 * 1024;
  while (state_ != State::kClosed && !fatal_) {
    if (budget == 0) {
      // Records read ahead count as much as decrypted bytes: the socket may hold nothing more.
      undrained_ = SSL_has_pending(ssl_) == 1;
      if (undrained_) {
        QTimer::singleShot(0, context_, [this, alive] {
          if (*alive) Pump();
        });
      }
      return;
    }
    ERR_clear_error();
    int n = SSL_read(ssl_, readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (n > 0) {
      budget -= std::min(budget, static_cast<size_t>(n));
      lastSignOfLife_ = Clock::now();
      // A call that waits while these bytes are handled (a callback it serves) must not poll
      // past records already read ahead.
      undrained_ = SSL_has_pending(ssl_) == 1;
      reader_.Append({readBuffer_.data(), static_cast<size_t>(n)});
      Chunk chunk;
      std::string why;
      for (;;) {
        ChunkReader::Status status = reader_.Next(&chunk, &why);
        if (status == ChunkReader::Status::kNeedMore) break;
        if (status == ChunkReader::Status::kMalformed) {
          Fail(RPC_E_INVALID_DATA, "malformed link data: " + why);
          return;
        }
        if (!HandleChunk(chunk)) return;
      }
      // A short record with nothing behind it in OpenSSL's buffer is the end of what the peer
      // sent for now: the socket's notifier (level-triggered) brings anything that follows, so
      // no read is spent on learning that the socket is empty.
      if (static_cast<size_t>(n) < kMaxPlainRecord && !SSL_has_pending(ssl_)) {
        undrained_ = false;
        return;
      }
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) {
      undrained_ = false;
      return;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      // The socket's writability brings the retry (WantsWrite), not another pass at once.
      undrained_ = false;
      wantWrite_ = true;
      return;
    }
    if (BeforeReady()) {
      std::string why;
      HRESULT hr = ClassifyTlsFailure(err, &why);
      Fail(hr, why);
    } else {
      fatal_ = err != SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      Fail(RPC_E_DISCONNECTED, err == SSL_ERROR_ZERO_RETURN ? "the peer closed the link" : "the link broke");
    }
    return;
  }
}

bool TlsTransport::HandleChunk(Chunk& chunk) {
  auto alive = alive_;
  const bool open = state_ == State::kOpen;
  switch (chunk.kind) {
    case ChunkKind::kData:
      if (!open) break;
      if (!client_ || !stash_.empty()) {
        stash_.push_back(std::move(chunk.body));
        return true;
      }
      client_->OnTransportBytes(chunk.body);
      return *alive && state_ != State::kClosed;
    case ChunkKind::kPing:
      if (!open) break;
      // Bytes still waiting to go answer the probe as well as a PONG would, once the peer reads
      // them; so a peer that pings without reading cannot make PONGs pile up here.
      if (wireOffset_ < wire_.size()) return true;
      QueueControl(ChunkKind::kPong);
      Flush();
      return !failureScheduled_;
    case ChunkKind::kPong:
      if (!open) break;
      return true;
    case ChunkKind::kOpen:
      if (role_ != TlsRole::kServer || state_ != State::kAwaitingRoute) break;
      route_.assign(chunk.body.begin(), chunk.body.end());
      if (!PrintableRoute(route_)) break;
      state_ = State::kDeciding;
      ReportReady();
      return *alive && state_ != State::kClosed;
    case ChunkKind::kWelcome:
      if (role_ != TlsRole::kClient || state_ != State::kAwaitingWelcome) break;
      state_ = State::kOpen;
      wire_.insert(wire_.end(), held_.begin(), held_.end());
      held_.clear();
      ReportReady();
      if (!*alive || state_ == State::kClosed) return false;
      Flush();
      return !failureScheduled_;
    case ChunkKind::kRefuse: {
      if (role_ != TlsRole::kClient || state_ != State::kAwaitingWelcome) break;
      HRESULT reason = static_cast<HRESULT>(static_cast<uint32_t>(chunk.body[0]) | static_cast<uint32_t>(chunk.body[1]) << 8 |
                                            static_cast<uint32_t>(chunk.body[2]) << 16 |
                                            static_cast<uint32_t>(chunk.body[3]) << 24);
      if (SUCCEEDED(reason)) reason = E_ACCESSDENIED;
      Fail(reason, "the machine refused the route '" + route_ + "': " + SystemMessage(reason));
      return false;
    }
  }
  Fail(RPC_E_INVALID_DATA, std::string("unexpected ") + ChunkKindName(chunk.kind) + " chunk");
  return false;
}

bool TlsTransport::DeliverStash() {
  if (!client_ || stash_.empty() || state_ != State::kOpen) return true;
  auto alive = alive_;
  while (!stash_.empty() && client_) {
    std::vector<uint8_t> bytes = std::move(stash_.front());
    stash_.erase(stash_.begin());
    client_->OnTransportBytes(bytes);
    if (!*alive || state_ == State::kClosed) return false;
  }
  return true;
}

void TlsTransport::ReportReady() {
  deadline_->stop();
  if (state_ == State::kOpen) StartKeepAlive();
  ReadyHandler handler = std::move(onReady_);
  onReady_ = nullptr;
  if (handler) handler(S_OK, {});
}

void TlsTransport::Welcome() {
  if (state_ != State::kDeciding) return;
  QueueControl(ChunkKind::kWelcome);
  state_ = State::kOpen;
  wire_.insert(wire_.end(), held_.begin(), held_.end());
  held_.clear();
  StartKeepAlive();
  Flush();
  // Chunks the client may have sent right behind its OPEN are read on the next wake-up.
  undrained_ = true;
  auto alive = alive_;
  QTimer::singleShot(0, context_, [this, alive] {
    if (*alive) Pump();
  });
}

void TlsTransport::Refuse(HRESULT reason) {
  if (state_ != State::kDeciding) return;
  const uint32_t code = static_cast<uint32_t>(reason);
  const uint8_t body[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code >> 16),
                           static_cast<uint8_t>(code >> 24)};
  QueueControl(ChunkKind::kRefuse, body);
  closeReason_ = "refused: " + SystemMessage(reason);
  Close();
}

void TlsTransport::StartKeepAlive() {
  lastSignOfLife_ = lastPing_ = lastSent_ = Clock::now();
  keepAlive_ = new QTimer;
  QObject::connect(keepAlive_, &QTimer::timeout, [this] { OnKeepAliveTick(); });
  // Ticks at a sixth of the bound: a dead peer is noticed at most a sixth late.
  keepAlive_->start(static_cast<int>(std::clamp<int64_t>(timings_.keepAlive.count() / 6, 5, INT_MAX)));
}

void TlsTransport::OnKeepAliveTick() {
  if (state_ != State::kOpen) return;
  const auto now = Clock::now();
  auto silent = now - lastSignOfLife_;
  if (silent >= timings_.keepAlive) {
    // The timer may have come before the socket's own wake-up: what is there to read, or a full
    // socket that drains, still counts.
    auto alive = alive_;
    Pump();
    if (!*alive || state_ != State::kOpen) return;
    silent = Clock::now() - lastSignOfLife_;
  }
  if (silent >= timings_.keepAlive) {
    Fail(RPC_E_DISCONNECTED, "no sign of life from the peer within " + Milliseconds(timings_.keepAlive));
    return;
  }
  // Probe a silent peer; and tell a peer that hears nothing from this side (it may be sending a
  // long transfer) that this side still reads.
  const auto third = timings_.keepAlive / 3;
  if ((silent >= third || now - lastSent_ >= third) && now - lastPing_ >= third) {
    lastPing_ = now;
    QueueControl(ChunkKind::kPing);
    Flush();
  }
}

HRESULT TlsTransport::Send(std::vector<uint8_t> bytes) {
  if (state_ == State::kClosed || failureScheduled_) return RPC_E_DISCONNECTED;
  if (bytes.empty()) return S_OK;
  std::vector<uint8_t>& target = state_ == State::kOpen ? wire_ : held_;
  if (target.size() - (state_ == State::kOpen ? wireOffset_ : 0) + bytes.size() > kMaxUnsent) {
    ScheduleFailure(RPC_E_DISCONNECTED, "the peer does not take what is sent (more than " +
                                            std::to_string(kMaxUnsent >> 20) + " MiB waiting)");
    return RPC_E_DISCONNECTED;
  }
  for (size_t offset = 0; offset < bytes.size(); offset += kMaxDataBody) {
    const size_t length = std::min(kMaxDataBody, bytes.size() - offset);
    AppendChunk(&target, ChunkKind::kData, std::span<const uint8_t>(bytes.data() + offset, length));
  }
  if (state_ == State::kOpen) Flush();
  return failureScheduled_ ? RPC_E_DISCONNECTED : S_OK;
}

int TlsTransport::PollDescriptor() const {
  return state_ == State::kOpen && !failureScheduled_ && ssl_ ? fd_ : -1;
}

bool TlsTransport::WantsWrite() const { return wantWrite_ || wireOffset_ < wire_.size(); }

bool TlsTransport::HasPendingInput() const {
  return state_ == State::kOpen && !failureScheduled_ && (undrained_ || (client_ && !stash_.empty()));
}

void TlsTransport::HandleReady(short revents) {
  (void)revents;
  // What the notifiers would do: OpenSSL decides whether reading or writing is due.
  Pump();
}

void TlsTransport::UpdateNotifiers() {
  if (writeNotifier_) writeNotifier_->setEnabled(wantWrite_);
}

void TlsTransport::ScheduleFailure(HRESULT reason, const std::string& why) {
  if (failureScheduled_ || state_ == State::kClosed) return;
  failureScheduled_ = true;
  auto alive = alive_;
  QTimer::singleShot(0, context_, [this, alive, reason, why] {
    if (*alive) Fail(reason, why);
  });
}

void TlsTransport::Fail(HRESULT reason, const std::string& why) {
  if (state_ == State::kClosed) return;
  const bool beforeReady = BeforeReady() || onReady_;
  ReadyHandler handler = std::move(onReady_);
  onReady_ = nullptr;
  rpc::TransportClient* client = client_;
  Close();
  closeReason_ = why;
  if (beforeReady) {
    if (handler) handler(reason, why);
  } else if (client) {
    client->OnTransportClosed(reason);
  }
}

void TlsTransport::Close() {
  if (state_ == State::kClosed) return;
  if (ssl_ && !fatal_ && state_ != State::kHandshaking) {
    // Hand over what is queued as far as the socket takes it now, then say goodbye.
    Flush();
    if (!fatal_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
  }
  ERR_clear_error();
  state_ = State::kClosed;
  if (closeReason_.empty()) closeReason_ = "closed by this side";
  // Notifiers and timers go later: one of them may be the sender of the signal that led here.
  for (QObject* o : std::initializer_list<QObject*>{readNotifier_, writeNotifier_, deadline_, keepAlive_, context_}) {
    if (!o) continue;
    if (auto* n = qobject_cast<QSocketNotifier*>(o)) n->setEnabled(false);
    if (auto* t = qobject_cast<QTimer*>(o)) t->stop();
    o->deleteLater();
  }
  readNotifier_ = writeNotifier_ = nullptr;
  deadline_ = keepAlive_ = nullptr;
  context_ = nullptr;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  client_ = nullptr;
  wire_.clear();
  held_.clear();
  stash_.clear();
}

}  // namespace remote
