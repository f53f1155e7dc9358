/*
 * Drives one connection attempt through three phases on the event loop: resolving, started by the
 * constructor, TCP in TryNextAddress and OnConnectable, then TLS in StartTls. One timer covers
 * them all. A TCP failure is kept in lastConnectError_ and leads to the next address, whereas a
 * failed handshake ends the attempt. The attempt ends in Finish, which hands the result to the
 * handler. The resolver, transport and queued callbacks share alive_, so they can tell when the
 * connector is gone.
 */
#include "platform/remote/tls_connector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace remote {

std::unique_ptr<TlsConnector> TlsConnector::Start(std::shared_ptr<TlsContext> ctx, Target target, std::string route,
                                                  TlsTimings timings, Handler handler) {
  return std::unique_ptr<TlsConnector>(
      new TlsConnector(std::move(ctx), std::move(target), std::move(route), timings, std::move(handler)));
}

// An identity that gives no TLS context is reported through the return value, and the handler is
// then never called.
Result<std::unique_ptr<TlsConnector>> TlsConnector::ToMachine(const MachineLogin& login, std::string route,
                                                              TlsTimings timings, Handler handler) {
  auto ctx = TlsContext::Create(TlsRole::kClient, login.account);
  if (!ctx) return ctx.error();
  Target target{login.machine.address, login.machine.port, login.machine.fingerprint};
  return Start(std::move(ctx).value(), std::move(target), std::move(route), timings, std::move(handler));
}

TlsConnector::TlsConnector(std::shared_ptr<TlsContext> ctx, Target target, std::string route, TlsTimings timings,
                           Handler handler)
    : ctx_(std::move(ctx)),
      target_(std::move(target)),
      route_(std::move(route)),
      timings_(timings),
      handler_(std::move(handler)) {
  deadlineAt_ = std::chrono::steady_clock::now() + timings_.handshakeTimeout;
  deadline_ = new QTimer;
  deadline_->setSingleShot(true);
  QObject::connect(deadline_, &QTimer::timeout, [this] {
    Finish(MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "Machine '" + target_.host + "' did not answer within " +
                                                      std::to_string(timings_.handshakeTimeout.count()) + " ms"));
  });
  // QTimer takes an int of milliseconds, so a longer timeout is capped at INT_MAX.
  deadline_->start(static_cast<int>(std::min<int64_t>(timings_.handshakeTimeout.count(), INT_MAX)));
  auto alive = alive_;
  resolver_ = HostResolver::Start(target_.host, target_.port, [this, alive](Result<std::vector<SocketAddress>> r) {
    if (*alive) OnResolved(std::move(r));
  });
}

TlsConnector::~TlsConnector() {
  *alive_ = false;
  handler_ = nullptr;
  DropSocket();
  transport_.reset();
  resolver_.reset();
  if (deadline_) {
    deadline_->stop();
    // The destructor may run inside this timer's own timeout signal, through Finish and the
    // handler, so the timer is deleted from the event loop.
    deadline_->deleteLater();
  }
}

void TlsConnector::OnResolved(Result<std::vector<SocketAddress>> addresses) {
  if (!addresses) {
    Finish(addresses.error());
    return;
  }
  addresses_ = std::move(addresses).value();
  TryNextAddress();
}

// Returns as soon as one connect succeeds or is in progress; addresses that fail at once are
// skipped in the loop. next_ already points past the address in use, which is why OnConnectable
// reads next_ - 1. An empty list goes straight to the failure report.
void TlsConnector::TryNextAddress() {
  while (next_ < addresses_.size()) {
    const SocketAddress& a = addresses_[next_++];
    int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastConnectError_ = a.ToString() + ": " + std::strerror(errno);
      continue;
    }
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      StartTls(fd);
      return;
    }
    if (errno == EINPROGRESS) {
      fd_ = fd;
      connectNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write);
      QObject::connect(connectNotifier_, &QSocketNotifier::activated, [this] { OnConnectable(); });
      return;
    }
    lastConnectError_ = a.ToString() + ": " + std::strerror(errno);
    ::close(fd);
  }
  // Reported from the event loop even when every address failed at once.
  auto alive = alive_;
  QTimer::singleShot(0, deadline_, [this, alive] {
    if (*alive)
      Finish(MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "Cannot connect to machine '" + target_.host + "' (" +
                                                        lastConnectError_ + ")"));
  });
}

void TlsConnector::OnConnectable() {
  int error = 0;
  socklen_t length = sizeof error;
  // A writable socket only means that the connect has ended; SO_ERROR tells whether it succeeded.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    int fd = fd_;
    connectNotifier_->setEnabled(false);
    connectNotifier_->deleteLater();
    connectNotifier_ = nullptr;
    // Cleared before StartTls so that DropSocket in Finish does not close the descriptor that TLS
    // now uses.
    fd_ = -1;
    StartTls(fd);
    return;
  }
  lastConnectError_ = addresses_[next_ - 1].ToString() + ": " + std::strerror(error);
  DropSocket();
  TryNextAddress();
}

void TlsConnector::StartTls(int fd) {
  TlsTimings timings = timings_;
  // The handshake gets what is left of the one deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadlineAt_ - std::chrono::steady_clock::now());
  // With a timeout of 10000 ms and 3000 ms already spent, TLS gets 7000 ms; the floor keeps the
  // value positive.
  timings.handshakeTimeout = std::max(left, std::chrono::milliseconds(1));
  const Fingerprint pinned = target_.machine;
  auto alive = alive_;
  transport_ = TlsTransport::Start(
      ctx_, fd, [pinned](const Fingerprint& fp) { return fp == pinned; }, route_, timings, "tls:" + target_.host,
      [this, alive](HRESULT result, const std::string& why) {
        if (!*alive) return;
        if (FAILED(result)) {
          Finish(MakeError(result, "Machine '" + target_.host + "': " + why));
          return;
        }
        Finish(std::move(transport_));
      });
  transport_->SetDescription("tls:" + target_.host + ":" + std::to_string(target_.port));
}

void TlsConnector::Finish(Result<std::unique_ptr<TlsTransport>> result) {
  // Moving the handler out first makes a second Finish silent, and the local copy stays valid if
  // the handler destroys the connector. No member may be touched after the handler has been
  // called.
  Handler handler = std::move(handler_);
  handler_ = nullptr;
  if (deadline_) deadline_->stop();
  DropSocket();
  resolver_.reset();
  if (!result) {
    // A failed transport may be inside its own callback; it goes with the connector or later.
    if (transport_) transport_->Close();
  }
  if (handler) handler(std::move(result));
}

void TlsConnector::DropSocket() {
  if (connectNotifier_) {
    connectNotifier_->setEnabled(false);
    // This may run inside the notifier's own signal, so deletion waits for the event loop. The
    // notifier is disabled before the descriptor closes, as the number may be reused.
    connectNotifier_->deleteLater();
    connectNotifier_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace remote
