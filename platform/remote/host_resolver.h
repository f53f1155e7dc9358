// Machine names to socket addresses through the system resolver (getaddrinfo, so /etc/hosts, DNS
// and whatever nsswitch.conf names all apply).
//
// ResolveHost blocks and may be called on any thread. HostResolver runs it on a thread of its own
// and hands the result to the apartment's thread through its event loop, so the apartment never
// waits for a slow name server.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/result.h"

class QObject;
class QSocketNotifier;

namespace remote {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // "127.0.0.1:47010", "[::1]:47010".
  std::string ToString() const;
};

// Every stream address of host, in the resolver's order. A name the resolver does not know fails
// with RPC_S_SERVER_UNAVAILABLE_HR and the resolver's reason.
Result<std::vector<SocketAddress>> ResolveHost(const std::string& host, uint16_t port);

// One resolution in the background. Belongs to the apartment's thread; the handler is called
// there once, from the event loop, unless the resolver is destroyed first (then never). The
// handler may destroy the resolver.
class HostResolver {
 public:
  using Handler = std::function<void(Result<std::vector<SocketAddress>>)>;

  static std::unique_ptr<HostResolver> Start(const std::string& host, uint16_t port, Handler handler);
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

 private:
  struct Shared;
  HostResolver(std::shared_ptr<Shared> shared, Handler handler);
  void OnDone();

  std::shared_ptr<Shared> shared_;
  Handler handler_;
  QSocketNotifier* notifier_ = nullptr;
  QObject* context_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace remote
