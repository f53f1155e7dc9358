#include "platform/remote/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace remote {

std::string SocketAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // An IPv4 peer of a dual-stack socket reads as the IPv4 address it is.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::string result = "[";
    result += text;
    result += "]:";
    result += std::to_string(ntohs(a->sin6_port));
    return result;
  }
  return "?";
}

Result<std::vector<SocketAddress>> ResolveHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "Cannot find machine '" + host + "': " + reason);
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.length = p->ai_addrlen;
    addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "Machine '" + host + "' has no address");
  return addresses;
}

// Shared between the resolving thread and the resolver. The eventfd lives as long as either, so
// the thread never writes to a closed (or reused) descriptor.
struct HostResolver::Shared {
  int eventFd = -1;
  std::mutex mutex;
  std::optional<Result<std::vector<SocketAddress>>> result;
  ~Shared() {
    if (eventFd >= 0) ::close(eventFd);
  }
};

std::unique_ptr<HostResolver> HostResolver::Start(const std::string& host, uint16_t port, Handler handler) {
  auto shared = std::make_shared<Shared>();
  shared->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<HostResolver> resolver(new HostResolver(shared, std::move(handler)));
  auto finish = [shared](Result<std::vector<SocketAddress>> result) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->result.emplace(std::move(result));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(shared->eventFd, &one, sizeof one);
  };
  if (shared->eventFd < 0) return resolver;  // the constructor has arranged the failure report
  try {
    std::thread([host, port, finish] { finish(ResolveHost(host, port)); }).detach();
  } catch (const std::system_error&) {
    finish(MakeError(E_OUTOFMEMORY, "Cannot start a thread to resolve '" + host + "'"));
  }
  return resolver;
}

HostResolver::HostResolver(std::shared_ptr<Shared> shared, Handler handler)
    : shared_(std::move(shared)), handler_(std::move(handler)) {
  if (shared_->eventFd < 0) {
    // Without an eventfd no answer can be handed over; the failure still arrives through the
    // event loop, as an answer would.
    context_ = new QObject;
    QTimer::singleShot(0, context_, [this, alive = alive_] {
      if (!*alive) return;
      Handler handler = std::move(handler_);
      handler(MakeError(E_OUTOFMEMORY, "Cannot start a name resolution (no event descriptor)"));
    });
    return;
  }
  notifier_ = new QSocketNotifier(shared_->eventFd, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, [this] { OnDone(); });
}

HostResolver::~HostResolver() {
  *alive_ = false;
  if (context_) context_->deleteLater();
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_->deleteLater();
  }
}

void HostResolver::OnDone() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(shared_->eventFd, &count, sizeof count);
  std::optional<Result<std::vector<SocketAddress>>> result;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    result.swap(shared_->result);
  }
  if (!result) return;
  notifier_->setEnabled(false);
  Handler handler = std::move(handler_);
  // The handler may destroy this resolver, so nothing of it is used afterwards.
  handler(std::move(*result));
}

}  // namespace remote
