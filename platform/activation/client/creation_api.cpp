// CoGetClassObject, CoCreateInstance and CoCreateInstanceEx.
#include <cctype>
#include <string>

#include "platform/activation/client/activation.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/remote_activation.h"
#include "platform/activation/client/service_link.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/automation/bstr.h"
#include "platform/rpc/apartment.h"
#include "platform/com/class_factory.h"
#include "platform/rpc/marshal.h"
#include "platform/remote/computer_name.h"

using activation::protocol::DispCall;
using activation::client::FoundOffer;
using activation::client::ServiceLink;

namespace {

// How often an activation asks the service again after the class object it was given turned out
// to belong to a server that is ending (docs/activation.md, "A server that is ending").
constexpr int kGoneRetries = 2;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string MachineName(const COSERVERINFO* info) {
  if (!info || !info->pwszName) return {};
  return WideToUtf8(std::u16string_view(info->pwszName));
}

// Whether a machine name given to the Ex calls means this machine: no name, a loopback name, or
// this computer's name (the one remote.conf gives, else the host name).
bool IsThisMachine(const COSERVERINFO* info) {
  std::string name = MachineName(info);
  if (name.empty()) return true;
  std::string lower = Lower(name);
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") return true;
  return remote::IsThisComputer(name);
}

HRESULT RemoteClassObjectsNotOffered(const COSERVERINFO* info) {
  return activation::protocol::Fail(RPC_S_SERVER_UNAVAILABLE_HR, "the class objects of the machine \"" + MachineName(info) +
                                                           "\" are not offered; CoCreateInstanceEx makes objects there");
}

// The offering process's agent, unmarshalled from the offer.
HRESULT CallAgent(const FoundOffer& offer, const std::function<HRESULT(IDispatch* agent, int32_t cookie)>& use) {
  ComPtr<IDispatch> agent;
  HRESULT hr = CoUnmarshalInterface(offer.agent, IID_IDispatch, agent.put_void());
  if (SUCCEEDED(hr)) hr = use(agent.get(), offer.cookie);
  return hr;
}

// One round of an activation through the service: the offer for clsid, and what use makes of
// it. A failure that says the offering process is gone or ending asks the service again, without
// that offer.
HRESULT ThroughService(REFCLSID clsid, const std::function<HRESULT(const FoundOffer& offer)>& use) {
  std::vector<int32_t> excluded;
  HRESULT last = CO_E_SERVER_EXEC_FAILURE;
  for (int round = 0; round <= kGoneRetries; ++round) {
    Result<FoundOffer> offer = ServiceLink::Instance().Find(activation::protocol::Session::kFindClassObject, clsid, excluded);
    if (!offer) {
      // The server found for a pending request ended before the answer arrived: ask again.
      if (offer.code() == CO_E_SERVER_STOPPING && round < kGoneRetries) continue;
      return activation::protocol::Fail(offer.error());
    }
    HRESULT hr = use(offer.value());
    if (SUCCEEDED(hr) || !activation::client::IsPeerGone(hr)) return hr;
    last = hr;
    excluded.push_back(offer.value().id);
  }
  return last;
}

HRESULT TakeObject(VARIANT* result, REFIID riid, void** ppv) {
  HRESULT hr = E_UNEXPECTED;
  if ((result->vt == VT_UNKNOWN || result->vt == VT_DISPATCH) && result->punkVal)
    hr = result->punkVal->QueryInterface(riid, ppv);
  VariantClear(result);
  return hr;
}

HRESULT CheckContext(DWORD context) {
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
    return E_INVALIDARG;
  return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (HRESULT hr = CheckContext(dwClsContext); FAILED(hr)) return hr;
  if (!IsThisMachine(pServerInfo)) return RemoteClassObjectsNotOffered(pServerInfo);
  // On this machine a remote server is a local one.
  if (dwClsContext & CLSCTX_REMOTE_SERVER) dwClsContext |= CLSCTX_LOCAL_SERVER;
  if (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) {
    if (ComPtr<IUnknown> own = activation::client::LocalClassObjects::Instance().FindInProcess(rclsid))
      return own->QueryInterface(riid, ppv);
  }
  if (!(dwClsContext & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  if (!CoIsApartmentThread()) return CO_E_NOTINITIALIZED;
  return ThroughService(rclsid, [&](const FoundOffer& offer) {
    return CallAgent(offer, [&](IDispatch* agent, int32_t cookie) {
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = activation::protocol::DispCall().Int(cookie).Invoke(agent, activation::protocol::Agent::kGetClassObject, &result);
    if (FAILED(hr)) {
      VariantClear(&result);
      return hr;
    }
    return TakeObject(&result, riid, ppv);
    });
  });
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (HRESULT hr = CheckContext(dwClsContext); FAILED(hr)) return hr;
  if (dwClsContext & CLSCTX_REMOTE_SERVER) dwClsContext |= CLSCTX_LOCAL_SERVER;
  if (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) {
    if (ComPtr<IUnknown> own = activation::client::LocalClassObjects::Instance().FindInProcess(rclsid)) {
      ComPtr<IClassFactory> factory;
      HRESULT hr = own->QueryInterface(IClassFactory::iid, factory.put_void());
      if (FAILED(hr)) return hr;
      return factory->CreateInstance(pUnkOuter, riid, ppv);
    }
  }
  if (!(dwClsContext & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  // An outer object cannot span processes.
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  if (!CoIsApartmentThread()) return CO_E_NOTINITIALIZED;
  // The gate that made this process's last object of the class, while its server's connection
  // stands: it refuses once its registration is revoked, suspended or its server is ending, and
  // only then is the service asked which registration serves now.
  if (ComPtr<IClassFactory> recent = ServiceLink::Instance().RecentClassObjectGate(rclsid)) {
    HRESULT hr = recent->CreateInstance(nullptr, riid, ppv);
    if (SUCCEEDED(hr) && !*ppv) hr = E_UNEXPECTED;
    if (!activation::client::IsPeerGone(hr)) return hr;
    ServiceLink::Instance().ForgetRecentClassObjectGate(rclsid);
  }
  return ThroughService(rclsid, [&](const FoundOffer& offer) {
    if (!offer.classObject.empty()) {
      // The registration's gate: one call that makes the object and returns riid, through a
      // proxy kept from the previous activation when there was one.
      HRESULT failure = S_OK;
      ComPtr<IClassFactory> gate = ServiceLink::Instance().ClassObjectGate(offer.classObject, &failure);
      HRESULT hr = gate ? gate->CreateInstance(nullptr, riid, ppv) : failure;
      if (SUCCEEDED(hr) && !*ppv) hr = E_UNEXPECTED;
      if (gate && activation::client::IsPeerGone(hr)) ServiceLink::Instance().ForgetClassObjectGate(offer.classObject);
      if (SUCCEEDED(hr)) ServiceLink::Instance().NoteClassObjectGate(rclsid, offer.classObject);
      return hr;
    }
    return CallAgent(offer, [&](IDispatch* agent, int32_t cookie) {
      VARIANT result;
      VariantInit(&result);
      HRESULT hr = activation::protocol::DispCall().Int(cookie).Guid(riid).Invoke(agent, activation::protocol::Agent::kCreateInstance, &result);
      if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
      }
      return TakeObject(&result, riid, ppv);
    });
  });
}

HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* punkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults) {
  if (dwCount == 0 || !pResults) return E_INVALIDARG;
  for (DWORD i = 0; i < dwCount; ++i) {
    if (!pResults[i].pIID) return E_INVALIDARG;
    pResults[i].pItf = nullptr;
    pResults[i].hr = E_NOINTERFACE;
  }
  auto failAll = [&](HRESULT hr) {
    for (DWORD i = 0; i < dwCount; ++i) pResults[i].hr = hr;
    return hr;
  };
  ComPtr<IUnknown> object;
  HRESULT hr;
  if (IsThisMachine(pServerInfo)) {
    hr = CoCreateInstance(rclsid, punkOuter, dwClsCtx, *pResults[0].pIID, object.put_void());
  } else {
    // Another machine: only its server can make the object, and an outer object cannot span
    // machines.
    if (HRESULT context = CheckContext(dwClsCtx); FAILED(context)) return failAll(context);
    if (!(dwClsCtx & CLSCTX_REMOTE_SERVER)) return failAll(REGDB_E_CLASSNOTREG);
    if (punkOuter) return failAll(CLASS_E_NOAGGREGATION);
    hr = activation::client::CreateRemoteInstance(MachineName(pServerInfo), rclsid, *pResults[0].pIID, object.put_void());
  }
  if (FAILED(hr)) return failAll(hr);
  DWORD answered = 0;
  for (DWORD i = 0; i < dwCount; ++i) {
    pResults[i].hr = object->QueryInterface(*pResults[i].pIID, reinterpret_cast<void**>(&pResults[i].pItf));
    if (SUCCEEDED(pResults[i].hr)) ++answered;
  }
  if (answered == dwCount) return S_OK;
  return answered ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}
