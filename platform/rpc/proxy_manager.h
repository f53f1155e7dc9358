// ProxyManager: the identity, in the importing apartment, of one object exported by a peer.
//
// It is the proxy's IUnknown. It owns one InterfaceProxy per interface asked for so far; every
// interface pointer it hands out shares its single reference count, as the interfaces of one
// object do. It holds the references that arrived for the object over its connection (the
// remote count) and gives them all back with one RELEASE when its own count reaches zero.
//
// Thread: the apartment's. Lifetime: until its last reference goes; a call in progress holds a
// reference, so a proxy released during its own call is destroyed only after that call returns.
// Once its connection has closed, every call through it fails at once with RPC_E_DISCONNECTED.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/rpc/internal/interface_marshaler.h"
#include "platform/rpc/object_ref.h"
#include "platform/com/unknown.h"

namespace rpc {

class Connection;

// Answered only by proxy managers: QueryInterface for it gives the manager itself, so the channel
// can tell a proxy from a local object.
inline constexpr IID IID_IRpcProxyManager = {0x7A1F3C52, 0x9D4B, 0x4E8A, {0xB1, 0x6C, 0x2F, 0x80, 0x5E, 0x91, 0xD3, 0x47}};

class ProxyManager final : public IUnknown {
 public:
  ProxyManager(std::shared_ptr<Connection> connection, const ObjectRef& ref);
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Adds references that arrived over the connection for this object.
  void AddRemoteRefs(uint32_t n) { remoteRefs_ += n; }
  uint32_t remoteRefs() const { return remoteRefs_; }
  // The interface iid of this object without asking the exporter (the exporter has already
  // answered it): an existing proxy or a new one. E_NOINTERFACE when no marshaler is found.
  // hint is the reference that vouched for iid (it names the interface's library or form).
  HRESULT GetInterface(REFIID iid, void** out, const ObjectRef* hint = nullptr);

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  const ObjectRef& ref() const { return ref_; }
  uint64_t objectId() const { return ref_.objectId; }
  bool disconnected() const { return disconnected_; }
  // Called by the connection when it closes.
  void OnConnectionClosed() { disconnected_ = true; }

  // Proxies alive in this process (for tests that check nothing is left behind).
  static int LiveCount();

 private:
  ~ProxyManager();

  ULONG refs_ = 0;
  uint32_t remoteRefs_ = 0;
  bool disconnected_ = false;
  std::shared_ptr<Connection> connection_;
  ObjectRef ref_;
  std::vector<std::pair<IID, std::unique_ptr<InterfaceProxy>>> proxies_;
};

}  // namespace rpc
