#include "platform/rpc/proxy_manager.h"

#include "platform/rpc/connection.h"
#include "platform/rpc/internal/marshaler_registry.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/internal/outgoing_call.h"

namespace rpc {

namespace {
int g_live = 0;
}

int ProxyManager::LiveCount() { return g_live; }

ProxyManager::ProxyManager(std::shared_ptr<Connection> connection, const ObjectRef& ref)
    : connection_(std::move(connection)), ref_(ref) {
  ++g_live;
}

ProxyManager::~ProxyManager() {
  --g_live;
  // The interface proxies go first: their destructors may still look at the manager.
  proxies_.clear();
  connection_->OnProxyDestroyed(this);
}

ULONG ProxyManager::AddRef() { return ++refs_; }

ULONG ProxyManager::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT ProxyManager::GetInterface(REFIID iid, void** out, const ObjectRef* hint) {
  *out = nullptr;
  if (iid == IID_IUnknown) {
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  for (auto& [known, proxy] : proxies_) {
    if (known == iid) {
      *out = proxy->InterfacePointer();
      AddRef();
      return S_OK;
    }
  }
  // The exporter's type library is fetched through this proxy's own connection when needed.
  ObjectRef ref = hint && hint->iid == iid ? *hint : ref_;
  auto fetch = [this, iid]() -> Result<std::vector<uint8_t>> {
    OutgoingCall call(this, IID_IUnknown, kMethodRemGetTypeLib);
    call.args().Guid(iid);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return MakeError(hr, "the exporter sent no type library");
    SAFEARRAY* psa = nullptr;
    if (HRESULT rhr = call.results().Array(VT_UI1, &psa); FAILED(rhr)) return MakeError(rhr, "bad type library reply");
    std::vector<uint8_t> bytes;
    if (psa) {
      ULONG n = SafeArrayElementCount(psa);
      const auto* p = static_cast<const uint8_t*>(psa->pvData);
      bytes.assign(p, p + n);
      SafeArrayDestroy(psa);
    }
    return bytes;
  };
  Result<MarshalerPtr> marshaler = MarshalerForImport(iid, ref, fetch);
  if (!marshaler) return E_NOINTERFACE;
  // Asking the exporter may have run the event loop, in which another path made the proxy.
  for (auto& [known, proxy] : proxies_) {
    if (known == iid) {
      *out = proxy->InterfacePointer();
      AddRef();
      return S_OK;
    }
  }
  std::unique_ptr<InterfaceProxy> proxy = marshaler.value()->CreateProxy(this);
  if (!proxy) return E_NOINTERFACE;
  *out = proxy->InterfacePointer();
  proxies_.emplace_back(iid, std::move(proxy));
  AddRef();
  return S_OK;
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IRpcProxyManager) {
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  for (auto& [known, proxy] : proxies_) {
    if (known == riid) {
      *ppv = proxy->InterfacePointer();
      AddRef();
      return S_OK;
    }
  }
  if (disconnected_) return RPC_E_DISCONNECTED;
  // Ask the object: the answer is a reference to this same object id, which the connection adds
  // to this manager along with the new interface proxy.
  OutgoingCall call(this, IID_IUnknown, kMethodRemQueryInterface);
  call.args().Guid(riid);
  HRESULT hr = call.Invoke();
  if (FAILED(hr)) return hr;
  return call.results().Object(riid, ppv);
}

}  // namespace rpc
