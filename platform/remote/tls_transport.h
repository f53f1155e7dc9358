// TlsTransport: an rpc::Transport over TLS 1.3 on a non-blocking TCP socket, with mutual
// certificate authentication, a handshake deadline and a keep-alive (docs/remote.md, "The link").
//
// A link goes through these states:
//
//   client:  kHandshaking -> (TLS done, sends OPEN route) kAwaitingWelcome -> (WELCOME) kOpen
//   server:  kHandshaking -> (TLS done) kAwaitingRoute -> (OPEN) kDeciding -> Welcome() kOpen
//                                                                         -> Refuse(hr) kClosed
//
// The ready handler is called once, when the link is ready (client: the machine has welcomed the
// route; server: the client has proven its certificate and named its route) or when it failed
// before that, whichever comes first; after a failure the transport is closed. From kOpen on, the
// end of the link is reported to the TransportClient as OnTransportClosed. No application byte
// passes before kOpen: bytes the client side sends earlier wait, and are dropped if the link
// never opens; the server never reads application bytes before it has welcomed the client.
//
// The deadline (TlsTimings::handshakeTimeout) runs from Start until the ready handler is called,
// so a peer that connects and never speaks costs one socket for a bounded time. The keep-alive
// sends PING when the peer has shown no sign of life, or this side has sent nothing, for a third
// of TlsTimings::keepAlive, and closes the link with RPC_E_DISCONNECTED when the peer has shown
// none for the whole of it. Signs of life are bytes arriving (PING and PONG included) and a full
// socket taking bytes again; so a peer that receives a long transfer and sends nothing keeps the
// sender's link alive by its own PINGs. Both ends should use the same bound. TCP keep-alive and TCP_USER_TIMEOUT are set to the same bound for a peer whose
// machine vanishes. At most 256 MiB may wait unsent; beyond that the link closes, so a peer that
// never reads cannot exhaust memory.
//
// Thread: the apartment's, driven by its Qt event loop through socket notifiers and timers, or,
// once open, by a call that waits on its socket (PollDescriptor, HandleReady); nothing blocks. Handlers and TransportClient calls come only from the event loop,
// never from inside Send, Welcome, Refuse or Close. The transport may be destroyed inside any of
// its own callbacks; after destruction or Close nothing more is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/remote/certificate.h"
#include "platform/remote/tls_chunk.h"
#include "platform/remote/tls_context.h"
#include "platform/rpc/transport.h"

class QObject;
class QSocketNotifier;
class QTimer;

namespace remote {

struct TlsTimings {
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds keepAlive{30000};
};

class TlsTransport final : public rpc::Transport {
 public:
  enum class State { kHandshaking, kAwaitingRoute, kDeciding, kAwaitingWelcome, kOpen, kClosed };

  // result is S_OK, or why the link failed before it was ready: E_ACCESSDENIED (a certificate
  // was refused by either side, or the machine refused the route), RPC_S_SERVER_UNAVAILABLE_HR
  // (the peer closed, is not a TLS 1.3 peer of this system, or the deadline passed),
  // RPC_E_INVALID_DATA (the peer broke the link protocol), or the HRESULT of a REFUSE.
  // why is a diagnostic text without secrets.
  using ReadyHandler = std::function<void(HRESULT result, const std::string& why)>;

  // Takes over fd, a connected TCP socket, and starts the handshake of ctx's role. check decides
  // about the peer's certificate. route is what a client asks the machine for (printable ASCII,
  // 1 to kMaxRouteLength bytes); a server passes an empty one.
  static std::unique_ptr<TlsTransport> Start(std::shared_ptr<TlsContext> ctx, int fd, PeerCheck check,
                                             std::string route, TlsTimings timings, std::string description,
                                             ReadyHandler onReady);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Server side, in kDeciding: lets the client in (WELCOME), or refuses it (REFUSE with reason,
  // then the link closes). Ignored in any other state.
  void Welcome();
  void Refuse(HRESULT reason);

  State state() const { return state_; }
  TlsRole role() const { return role_; }
  // The route the client asked for (server side, from kDeciding on; the client's own otherwise).
  const std::string& route() const { return route_; }
  // The fingerprint of the peer's certificate, once the TLS handshake has succeeded.
  const Fingerprint& peerFingerprint() const { return peerFingerprint_; }
  // Why the link closed, for diagnostics; empty while it is open.
  const std::string& closeReason() const { return closeReason_; }
  void SetDescription(std::string description) { description_ = std::move(description); }

  // rpc::Transport
  void SetClient(rpc::TransportClient* client) override;
  HRESULT Send(std::vector<uint8_t> bytes) override;
  void Close() override;
  bool IsOpen() const override { return state_ != State::kClosed; }
  std::string Describe() const override { return description_; }
  // An open link lets a waiting call poll its socket; before that the event loop drives the
  // handshake and the route exchange.
  int PollDescriptor() const override;
  bool WantsWrite() const override;
  void HandleReady(short revents) override;
  bool HasPendingInput() const override;

 private:
  TlsTransport(std::shared_ptr<TlsContext> ctx, int fd, PeerCheck check, std::string route, TlsTimings timings,
               std::string description, ReadyHandler onReady);

  void Pump();
  void StepHandshake();
  void Flush();
  void ReadAll();
  // False when the transport closed (or is gone) while handling.
  bool HandleChunk(Chunk& chunk);
  bool DeliverStash();
  void StartKeepAlive();
  void OnKeepAliveTick();
  void UpdateNotifiers();
  void QueueControl(ChunkKind kind, std::span<const uint8_t> body = {});
  void ReportReady();
  // Ends the link from an event-loop context: before ready through the ready handler, afterwards
  // through the TransportClient.
  void Fail(HRESULT reason, const std::string& why);
  // Ends the link later, from the event loop (for failures met inside Send or Welcome).
  void ScheduleFailure(HRESULT reason, const std::string& why);
  HRESULT ClassifyTlsFailure(int sslError, std::string* why);
  bool BeforeReady() const;

  std::shared_ptr<TlsContext> ctx_;
  TlsRole role_;
  int fd_;
  SSL* ssl_ = nullptr;
  PeerCheck check_;
  std::string route_;
  TlsTimings timings_;
  std::string description_;
  ReadyHandler onReady_;
  rpc::TransportClient* client_ = nullptr;
  State state_ = State::kHandshaking;
  bool fatal_ = false;          // OpenSSL met a fatal error: no shutdown alert may follow
  bool wantWrite_ = false;      // an OpenSSL call waits for the socket to take bytes
  bool writeBlocked_ = false;   // the last write found the socket full
  bool failureScheduled_ = false;
  // OpenSSL may hold records read ahead, where no poll of the socket sees them: the last read
  // left bytes in its buffer and no read since has found it empty.
  bool undrained_ = false;
  Fingerprint peerFingerprint_;
  std::string closeReason_;

  std::vector<uint8_t> wire_;  // encoded chunks committed to the stream, in order
  size_t wireOffset_ = 0;
  std::vector<uint8_t> held_;  // DATA chunks waiting for the link to open
  ChunkReader reader_;
  std::vector<std::vector<uint8_t>> stash_;  // DATA that arrived while no client was set
  std::vector<uint8_t> readBuffer_;

  std::chrono::steady_clock::time_point lastSignOfLife_;  // bytes arrived, or a full socket drained
  std::chrono::steady_clock::time_point lastPing_;
  std::chrono::steady_clock::time_point lastSent_;

  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  QTimer* deadline_ = nullptr;
  QTimer* keepAlive_ = nullptr;
  QObject* context_ = nullptr;  // guards queued calls: they die with it
  std::shared_ptr<bool> alive_;
};

}  // namespace remote
