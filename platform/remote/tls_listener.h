// TlsListener: this machine's one network entry point. It accepts TCP connections on one port,
// runs their TLS handshakes side by side on the event loop, and hands each client that proved an
// account's certificate and named a route to the accept handler.
//
// For every new connection the listener asks its ConfigSource for the configuration anew, so
// `vantoro-remote disable`, `remove-account` and `add-account` take effect for the next
// connection without a restart. A connection is closed before any TLS byte when remote access
// is off or the configuration cannot be read; its handshake fails (and it is closed) when the
// client's certificate is no account's; and an account with neither right is sent REFUSE with
// E_ACCESSDENIED. In none of these cases does the handler run, so no object can be reached.
//
// Bad peers cannot starve good ones: every handshake has a deadline, at most
// maxPendingHandshakes run at once (a new connection beyond that pushes out the oldest pending
// one, so a flood of silent connections is cycled through while a real client's handshake,
// which takes milliseconds, completes), and running out of descriptors pauses accepting briefly
// instead of spinning.
//
// Routing: with a Router set, the listener first looks at the ClientHello still waiting on the
// socket (client_hello.h) and offers a connection that names a server to the router, which may
// hand the socket to the process that serves that name (socket_hand_over.h); that process runs
// the handshake and every check below itself, with an Acceptor. Connections the router does not
// take, and those without a name or that are no TLS at all, go on here as before. Looking takes
// no byte from the socket, so the handshake sees the stream whole either way. Until it is
// decided, a connection counts among the pending handshakes and its deadline runs.
//
// An Acceptor is a listener without a port: it takes the sockets handed to it (AdmitHandedOver)
// and treats each exactly as a connection it accepted itself, reading its bounds from the
// configuration of each connection.
//
// Thread: the apartment's; driven by its event loop. The handler is called from the event loop.
// Destroying the listener closes the port and every pending handshake; transports already handed
// over are the handler's.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/result.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/remote_paths.h"
#include "platform/remote/tls_context.h"
#include "platform/remote/tls_transport.h"

class QObject;
class QSocketNotifier;

namespace remote {

// Who is on the other end of an accepted link.
struct RemotePeer {
  std::string account;
  bool mayLaunch = false;
  bool mayAccess = false;
  Fingerprint fingerprint;
  std::string address;  // "192.0.2.7:50312"
  std::string route;    // what the client asked for
};

struct ListenerOptions {
  std::string address;  // an IP address to listen on; empty: every address (IPv6 and IPv4)
  uint16_t port = kDefaultRemotePort;  // 0: any free port (see TlsListener::port)
  TlsTimings timings;
  int maxPendingHandshakes = kDefaultMaxPendingHandshakes;
};

// The listener's address, port and bounds as a machine's configuration gives them.
ListenerOptions ListenerOptionsFor(const MachineConfig& config);

class TlsListener {
 public:
  // The configuration that decides about one new connection.
  using ConfigSource = std::function<Result<MachineConfig>()>;
  // Gets a transport in state kDeciding; the handler must call Welcome() or Refuse() on it (or
  // destroy it). The transport is the handler's from then on.
  using AcceptHandler = std::function<void(std::unique_ptr<TlsTransport> transport, const RemotePeer& peer)>;
  // Offered a connection whose ClientHello names serverName; true when it has handed a duplicate
  // of fd on (the listener then closes its own), false to let the listener serve it.
  using Router = std::function<bool(int fd, const std::string& serverName, const std::string& address)>;

  static Result<std::unique_ptr<TlsListener>> Listen(std::shared_ptr<TlsContext> ctx, ListenerOptions options,
                                                     ConfigSource source, AcceptHandler onAccept);
  // The machine's entry point as paths.machineConfig() says, with the machine's identity, asking
  // that file about every connection. Succeeds with a null listener when remote access is off.
  static Result<std::unique_ptr<TlsListener>> ForMachine(const RemotePaths& paths, AcceptHandler onAccept);
  // The same with config, just read from paths.machineConfig().
  static Result<std::unique_ptr<TlsListener>> ForMachine(const RemotePaths& paths, const MachineConfig& config,
                                                         AcceptHandler onAccept);
  // A listener without a port, for sockets another process accepted and handed over.
  static Result<std::unique_ptr<TlsListener>> Acceptor(std::shared_ptr<TlsContext> ctx, ConfigSource source,
                                                       AcceptHandler onAccept);
  // The same with the machine's identity, asking paths.machineConfig() about every connection.
  static Result<std::unique_ptr<TlsListener>> AcceptorForMachine(const RemotePaths& paths, AcceptHandler onAccept);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  uint16_t port() const { return port_; }
  const ListenerOptions& options() const { return options_; }
  size_t pendingHandshakes() const { return pending_.size(); }
  // New bounds for the connections accepted from now on; handshakes under way keep theirs.
  void SetLimits(TlsTimings timings, int maxPendingHandshakes);
  void SetRouter(Router router) { router_ = std::move(router); }
  // Takes over fd, a TCP connection accepted elsewhere (address: its peer), as if accepted here.
  void AdmitHandedOver(int fd, const std::string& address);

  // What happened to the connections so far, for tests and diagnostics.
  struct Counters {
    int handedOver = 0;       // given to the handler
    int closedAtAccept = 0;   // remote access off, or the configuration unreadable
    int evicted = 0;          // pushed out by newer connections while pending
    int failedHandshakes = 0; // TLS failure, refused certificate, protocol error or deadline
    int refusedAccounts = 0;  // certificate known, but the account has no right
    int routed = 0;           // handed to another process by the router
  };
  const Counters& counters() const { return counters_; }
  // Why the latest handshake failed (no secrets).
  const std::string& lastFailure() const { return lastFailure_; }

 private:
  struct Pending;
  TlsListener(int fd, uint16_t port, std::shared_ptr<TlsContext> ctx, ListenerOptions options, ConfigSource source,
              AcceptHandler onAccept);
  void OnAcceptable();
  void Admit(int fd, const std::string& address, bool mayRoute);
  void Sniff(Pending* pending);
  void StartTls(Pending* pending);
  Pending* FindPending(uint64_t serial) const;
  void Drop(Pending* pending, int TlsListener::Counters::*counter, const std::string& why);
  void OnReady(Pending* pending, HRESULT result, const std::string& why);

  int fd_;
  uint16_t port_;
  std::shared_ptr<TlsContext> ctx_;
  ListenerOptions options_;
  ConfigSource source_;
  AcceptHandler onAccept_;
  Router router_;
  bool limitsFromConfig_ = false;  // an Acceptor: every connection's bounds come from its snapshot
  std::vector<uint8_t> peekBuffer_;
  uint64_t serial_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  QObject* context_ = nullptr;
  std::list<std::unique_ptr<Pending>> pending_;
  Counters counters_;
  std::string lastFailure_;
};

}  // namespace remote
