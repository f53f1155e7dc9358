// TlsConnector: the client side's way onto a machine: resolve its address through the system
// resolver, connect over TCP (trying each address in turn), then run the TLS handshake as the
// login's account, trusting only the machine's pinned certificate, and open a route.
//
// The result is a TlsTransport in state kOpen, or an error whose code says what a caller such as
// remote activation reports: RPC_S_SERVER_UNAVAILABLE_HR when the machine cannot be found,
// reached, or does not answer within TlsTimings::handshakeTimeout (which bounds all phases
// together), E_ACCESSDENIED when either side refuses the other's certificate or the machine
// refuses the route. Messages name the machine and never contain key material.
//
// Thread: the apartment's; nothing blocks it (the resolver runs on a thread of its own). The
// handler is called once, from the event loop, unless the connector is destroyed first (then
// never); it may destroy the connector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/result.h"
#include "platform/remote/host_resolver.h"
#include "platform/remote/known_machines.h"
#include "platform/remote/tls_context.h"
#include "platform/remote/tls_transport.h"

class QObject;
class QSocketNotifier;
class QTimer;

namespace remote {

class TlsConnector {
 public:
  using Handler = std::function<void(Result<std::unique_ptr<TlsTransport>>)>;

  struct Target {
    std::string host;  // name or address, for the system resolver
    uint16_t port = 0;
    Fingerprint machine;  // the only certificate trusted
  };

  static std::unique_ptr<TlsConnector> Start(std::shared_ptr<TlsContext> ctx, Target target, std::string route,
                                             TlsTimings timings, Handler handler);
  // To a machine this user has a login for, as that login's account.
  static Result<std::unique_ptr<TlsConnector>> ToMachine(const MachineLogin& login, std::string route,
                                                         TlsTimings timings, Handler handler);
  ~TlsConnector();
  TlsConnector(const TlsConnector&) = delete;
  TlsConnector& operator=(const TlsConnector&) = delete;

 private:
  TlsConnector(std::shared_ptr<TlsContext> ctx, Target target, std::string route, TlsTimings timings, Handler handler);
  void OnResolved(Result<std::vector<SocketAddress>> addresses);
  void TryNextAddress();
  void OnConnectable();
  void StartTls(int fd);
  void Finish(Result<std::unique_ptr<TlsTransport>> result);
  void DropSocket();

  std::shared_ptr<TlsContext> ctx_;
  Target target_;
  std::string route_;
  TlsTimings timings_;
  Handler handler_;
  std::chrono::steady_clock::time_point deadlineAt_;
  std::unique_ptr<HostResolver> resolver_;
  std::vector<SocketAddress> addresses_;
  size_t next_ = 0;
  std::string lastConnectError_;
  int fd_ = -1;
  QSocketNotifier* connectNotifier_ = nullptr;
  QTimer* deadline_ = nullptr;
  std::unique_ptr<TlsTransport> transport_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace remote
