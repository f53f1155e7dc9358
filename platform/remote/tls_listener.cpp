/*
 * Accepts TCP connections, or takes them through AdmitHandedOver, and carries each through the
 * server handshake to onAccept_. Admit reads the configuration anew and queues a Pending entry
 * with that snapshot, the socket and the time of accept. If routing is possible, Sniff peeks at
 * the ClientHello and may give the connection away; otherwise StartTls runs the handshake here and
 * OnReady checks the account's rights. An entry can leave pending_ early through eviction or Drop,
 * so the sniffing callbacks look it up again by serial.
 */
#include "platform/remote/tls_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/remote/client_hello.h"
#include "platform/remote/host_resolver.h"
#include "platform/remote/identity.h"

namespace remote {

// One connection between accept and hand-over. The socket belongs to the entry while fd is not
// negative; StartTls passes it to the transport and sets fd to -1. Destroying the entry ends the
// sniffing and closes a socket it still owns.
struct TlsListener::Pending {
  std::unique_ptr<TlsTransport> transport;
  std::shared_ptr<const MachineConfig> config;
  std::string address;
  TlsTimings timings;
  uint64_t serial = 0;  // names it in callbacks that may outlive it
  // While the ClientHello is being looked at: the socket, and what watches it.
  int fd = -1;
  std::chrono::steady_clock::time_point accepted;
  QObject* sniffContext = nullptr;  // owns the notifier and timers of the look
  QSocketNotifier* sniffNotifier = nullptr;

  void EndSniff() {
    if (!sniffContext) return;
    // Inside the notifier's own signal: it goes from the event loop.
    sniffNotifier->setEnabled(false);
    // Takes the notifier, the sniffing deadline and a waiting re-check timer with it, as all of
    // them hang on this object.
    sniffContext->deleteLater();
    sniffContext = nullptr;
    sniffNotifier = nullptr;
  }
  ~Pending() {
    EndSniff();
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// A bound, listening, non-blocking socket for options.
Result<int> OpenListeningSocket(const ListenerOptions& options) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  int family = AF_INET6;
  // An empty address means all interfaces; otherwise the text is tried as IPv4, then as IPv6. Host
  // names are not resolved, so "localhost" gives E_INVALIDARG.
  if (options.address.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(options.port);
    length = sizeof(sockaddr_in6);
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, options.address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(options.port);
    length = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, options.address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(options.port);
    length = sizeof(sockaddr_in6);
  } else {
    return MakeError(E_INVALIDARG, "'" + options.address + "' is not an IP address to listen on");
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && options.address.empty()) {
    // A machine without IPv6 listens on every IPv4 address instead.
    addr = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(options.port);
    length = sizeof(sockaddr_in);
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return MakeError(E_FAIL, std::string("Cannot make a TCP socket: ") + std::strerror(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Turning IPV6_V6ONLY off lets the wildcard socket accept IPv4 clients too; a socket bound to a
  // given IPv6 address keeps the system default.
  if (family == AF_INET6 && options.address.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return MakeError(E_FAIL, "Cannot listen on port " + std::to_string(options.port) +
                                 (options.address.empty() ? "" : " of " + options.address) + ": " + std::strerror(err));
  }
  return fd;
}

// Reads the port back from the socket: with options.port 0 the system picks one at bind. Gives 0
// when getsockname fails.
uint16_t BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace

Result<std::unique_ptr<TlsListener>> TlsListener::Listen(std::shared_ptr<TlsContext> ctx, ListenerOptions options,
                                                         ConfigSource source, AcceptHandler onAccept) {
  if (!ctx || ctx->role() != TlsRole::kServer) return MakeError(E_INVALIDARG, "a listener needs a server context");
  // Admit pops the front entry once the limit is reached; with a limit of 0 it would do so on an
  // empty list.
  if (options.maxPendingHandshakes < 1) options.maxPendingHandshakes = 1;
  auto fd = OpenListeningSocket(options);
  if (!fd) return fd.error();
  const uint16_t port = BoundPort(fd.value());
  return std::unique_ptr<TlsListener>(
      new TlsListener(fd.value(), port, std::move(ctx), std::move(options), std::move(source), std::move(onAccept)));
}

ListenerOptions ListenerOptionsFor(const MachineConfig& c) {
  ListenerOptions options;
  options.address = c.listenAddress;
  options.port = c.port;
  options.timings.handshakeTimeout = std::chrono::seconds(c.handshakeTimeoutSeconds);
  options.timings.keepAlive = std::chrono::seconds(c.keepAliveSeconds);
  options.maxPendingHandshakes = c.maxPendingHandshakes;
  return options;
}

Result<std::unique_ptr<TlsListener>> TlsListener::ForMachine(const RemotePaths& paths, AcceptHandler onAccept) {
  auto config = LoadMachineConfig(paths);
  if (!config) return config.error();
  return ForMachine(paths, config.value(), std::move(onAccept));
}

// Address, port and limits are taken from config once. The source given to Listen loads the
// configuration again for each connection, so changed accounts or a later switch-off take effect
// without a new listener.
Result<std::unique_ptr<TlsListener>> TlsListener::ForMachine(const RemotePaths& paths, const MachineConfig& config,
                                                             AcceptHandler onAccept) {
  // A successful result holding a null pointer means that remote access is off, so callers must
  // test for both.
  if (!config.enabled) return std::unique_ptr<TlsListener>();
  auto identity = Identity::Load(paths.machineKey(), paths.machineCertificate());
  if (!identity)
    return MakeError(identity.code(), "Remote access is on but the machine identity cannot be used: " +
                                          identity.error().message + " (vantoro-remote init makes one)");
  auto ctx = TlsContext::Create(TlsRole::kServer, identity.value());
  if (!ctx) return ctx.error();
  return Listen(std::move(ctx).value(), ListenerOptionsFor(config), [paths] { return LoadMachineConfig(paths); },
                std::move(onAccept));
}

// Makes a listener without a socket of its own: with fd -1 the constructor creates no notifier,
// and connections come in only through AdmitHandedOver.
Result<std::unique_ptr<TlsListener>> TlsListener::Acceptor(std::shared_ptr<TlsContext> ctx, ConfigSource source,
                                                           AcceptHandler onAccept) {
  if (!ctx || ctx->role() != TlsRole::kServer) return MakeError(E_INVALIDARG, "an acceptor needs a server context");
  std::unique_ptr<TlsListener> acceptor(
      new TlsListener(-1, 0, std::move(ctx), ListenerOptions{}, std::move(source), std::move(onAccept)));
  // No options were given, so Admit takes the limits from the configuration at each connection,
  // replacing values set through SetLimits.
  acceptor->limitsFromConfig_ = true;
  return acceptor;
}

Result<std::unique_ptr<TlsListener>> TlsListener::AcceptorForMachine(const RemotePaths& paths, AcceptHandler onAccept) {
  auto identity = Identity::Load(paths.machineKey(), paths.machineCertificate());
  if (!identity)
    return MakeError(identity.code(), "the machine identity cannot be used: " + identity.error().message);
  auto ctx = TlsContext::Create(TlsRole::kServer, identity.value());
  if (!ctx) return ctx.error();
  return Acceptor(std::move(ctx).value(), [paths] { return LoadMachineConfig(paths); }, std::move(onAccept));
}

TlsListener::TlsListener(int fd, uint16_t port, std::shared_ptr<TlsContext> ctx, ListenerOptions options,
                         ConfigSource source, AcceptHandler onAccept)
    : fd_(fd),
      port_(port),
      ctx_(std::move(ctx)),
      options_(std::move(options)),
      source_(std::move(source)),
      onAccept_(std::move(onAccept)) {
  // Context of the timers and parent of the sniffing objects, so deleting it in the destructor
  // cancels callbacks that capture this.
  context_ = new QObject;
  if (fd_ < 0) return;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, [this] { OnAcceptable(); });
}

TlsListener::~TlsListener() {
  // Pending transports go first: their handlers point at this listener.
  pending_.clear();
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_->deleteLater();
  }
  delete context_;
  if (fd_ >= 0) ::close(fd_);
}

// Applies to connections admitted from now on; pending ones keep the timings copied when they were
// admitted. Lowering the limit evicts nothing by itself.
void TlsListener::SetLimits(TlsTimings timings, int maxPendingHandshakes) {
  options_.timings = timings;
  options_.maxPendingHandshakes = maxPendingHandshakes < 1 ? 1 : maxPendingHandshakes;
}

void TlsListener::OnAcceptable() {
  // A bounded batch per wake-up keeps the loop responsive; the notifier fires again for the rest.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection would wake the notifier at once again; pause instead of spinning.
        notifier_->setEnabled(false);
        QTimer::singleShot(100, context_, [this] { notifier_->setEnabled(true); });
      }
      return;
    }
    SocketAddress peer;
    peer.storage = addr;
    peer.length = length;
    Admit(fd, peer.ToString(), static_cast<bool>(router_));
  }
}

// Not offered to the router, whatever is set: a connection that was handed over is served here and
// cannot be passed on in a circle.
void TlsListener::AdmitHandedOver(int fd, const std::string& address) { Admit(fd, address, false); }

// Takes over fd on every path: it is closed here when refused, or given to a Pending entry.
// mayRoute chooses between waiting for the ClientHello and starting the handshake at once.
void TlsListener::Admit(int fd, const std::string& address, bool mayRoute) {
  auto config = source_ ? source_() : Result<MachineConfig>(MakeError(E_UNEXPECTED, "no configuration"));
  if (!config || !config.value().enabled) {
    ++counters_.closedAtAccept;
    lastFailure_ = config ? "remote access is off" : config.error().message;
    ::close(fd);
    return;
  }
  if (limitsFromConfig_) {
    const ListenerOptions now = ListenerOptionsFor(config.value());
    options_.timings = now.timings;
    options_.maxPendingHandshakes = std::max(1, now.maxPendingHandshakes);
  }
  // A full list gives up its oldest entry rather than the new connection, so stalled clients do
  // not keep their places. With a limit of 16 and 16 entries pending, the front one goes and the
  // count is 16 again.
  if (static_cast<int>(pending_.size()) >= options_.maxPendingHandshakes) {
    ++counters_.evicted;
    pending_.pop_front();
  }
  auto pending = std::make_unique<Pending>();
  Pending* p = pending.get();
  // The certificate check and the rights check both use this snapshot, so a configuration change
  // during a handshake affects only later connections.
  p->config = std::make_shared<const MachineConfig>(std::move(config).value());
  p->address = address;
  p->timings = options_.timings;
  p->fd = fd;
  p->accepted = std::chrono::steady_clock::now();
  p->serial = ++serial_;
  const uint64_t serial = p->serial;
  pending_.push_back(std::move(pending));
  if (!mayRoute) return StartTls(p);
  // The ClientHello decides where the handshake runs; until it is here the deadline runs.
  p->sniffContext = new QObject(context_);
  p->sniffNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, p->sniffContext);
  QObject::connect(p->sniffNotifier, &QSocketNotifier::activated, [this, serial] {
    if (Pending* q = FindPending(serial); q && q->sniffContext) Sniff(q);
  });
  const int ms = static_cast<int>(std::min<int64_t>(p->timings.handshakeTimeout.count(), INT_MAX));
  QTimer::singleShot(ms, p->sniffContext, [this, serial] {
    if (Pending* q = FindPending(serial); q && q->sniffContext)
      Drop(q, &Counters::failedHandshakes, q->address + ": no ClientHello within the handshake timeout");
  });
}

// Null means that the entry has already left pending_; the callbacks then do nothing.
TlsListener::Pending* TlsListener::FindPending(uint64_t serial) const {
  for (const auto& q : pending_)
    if (q->serial == serial) return q.get();
  return nullptr;
}

// counter is a pointer to member that picks which count goes up. The removal destroys p, so
// callers must not use it afterwards.
void TlsListener::Drop(Pending* p, int Counters::*counter, const std::string& why) {
  ++(counters_.*counter);
  lastFailure_ = why;
  pending_.remove_if([p](const auto& q) { return q.get() == p; });
}

void TlsListener::Sniff(Pending* p) {
  if (peekBuffer_.size() < kMaxHelloScanBytes) peekBuffer_.resize(kMaxHelloScanBytes);
  // MSG_PEEK leaves the bytes in the socket, so whoever runs the handshake reads the ClientHello
  // from its start.
  ssize_t n = ::recv(p->fd, peekBuffer_.data(), peekBuffer_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Drop(p, &Counters::failedHandshakes, p->address + ": closed before its ClientHello");
  HelloScanResult hello = ScanClientHello(std::span<const uint8_t>(peekBuffer_.data(), static_cast<size_t>(n)));
  // If the buffer is full and the hello still incomplete, another peek could show no more, so the
  // connection goes on to the handshake here.
  if (hello.scan == HelloScan::kIncomplete && static_cast<size_t>(n) < peekBuffer_.size()) {
    // The rest is on its way. The bytes stay unread, so the socket stays readable: look again
    // shortly rather than at once.
    p->sniffNotifier->setEnabled(false);
    QTimer::singleShot(5, p->sniffContext, [this, serial = p->serial] {
      if (Pending* q = FindPending(serial); q && q->sniffNotifier) q->sniffNotifier->setEnabled(true);
    });
    return;
  }
  p->EndSniff();
  // The router is asked only about a hello that names a server. True means it took the connection;
  // removing the entry then closes this descriptor, so the router must neither close it nor count
  // on it after returning.
  if (hello.scan == HelloScan::kHello && !hello.serverName.empty() && router_ &&
      router_(p->fd, hello.serverName, p->address)) {
    ++counters_.routed;
    pending_.remove_if([p](const auto& q) { return q.get() == p; });
    return;
  }
  // No name, a name served here, or no TLS at all: the handshake here decides, as always.
  StartTls(p);
}

void TlsListener::StartTls(Pending* p) {
  TlsTimings timings = p->timings;
  // The look at the ClientHello came out of the same deadline.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p->accepted);
  // A timeout of 10000 ms with 3000 ms spent on the ClientHello leaves 7000 ms; the floor keeps
  // the value positive when the time has just run out.
  timings.handshakeTimeout = std::max(std::chrono::milliseconds(1), timings.handshakeTimeout - spent);
  std::shared_ptr<const MachineConfig> snapshot = p->config;
  // Any known account passes the handshake, even one without rights; OnReady decides on those. The
  // lambda shares ownership of the snapshot, so it does not depend on the entry.
  PeerCheck check = [snapshot](const Fingerprint& fp) { return snapshot->FindAccount(fp) != nullptr; };
  const int fd = p->fd;
  p->fd = -1;
  p->transport = TlsTransport::Start(ctx_, fd, std::move(check), {}, timings, "tls:" + p->address,
                                     [this, p](HRESULT result, const std::string& why) { OnReady(p, result, why); });
}

// p serves only for comparison until it turns up in pending_; an entry already removed is ignored.
// Moving the entry out frees its place before onAccept_ runs.
void TlsListener::OnReady(Pending* p, HRESULT result, const std::string& why) {
  auto it = pending_.begin();
  while (it != pending_.end() && it->get() != p) ++it;
  if (it == pending_.end()) return;
  std::unique_ptr<Pending> owned = std::move(*it);
  pending_.erase(it);
  // Destroying owned at the end of this function is allowed inside the transport's callback.
  if (FAILED(result)) {
    ++counters_.failedHandshakes;
    lastFailure_ = owned->address + ": " + why;
    return;
  }
  TlsTransport& transport = *owned->transport;
  // account points into the snapshot that owned holds, so it stays valid to the end of this
  // function.
  const Account* account = owned->config->FindAccount(transport.peerFingerprint());
  // The peer has proved its identity but has no right, so it is turned down with E_ACCESSDENIED
  // after the handshake, not by failing it.
  if (!account || !account->HasAnyRight()) {
    ++counters_.refusedAccounts;
    lastFailure_ = owned->address + ": the account " + (account ? account->name : std::string("?")) + " has no right";
    transport.Refuse(E_ACCESSDENIED);
    return;
  }
  RemotePeer peer{account->name, account->mayLaunch, account->mayAccess, account->fingerprint, owned->address,
                  transport.route()};
  transport.SetDescription("tls:" + owned->address + " (account " + account->name + ")");
  ++counters_.handedOver;
  onAccept_(std::move(owned->transport), peer);
}

}  // namespace remote
