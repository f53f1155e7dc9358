// The running object table's calls (platform/activation/client/running_object_table.h), on the
// client side of the service's socket. This process's registrations live in LocalRunningObjects; with an apartment they are mirrored in the
// activation service's table, which other processes search. Without an apartment (a tool or test
// that never initialised COM) the table is the process's own.
#include "platform/activation/client/running_object_table.h"

#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/client/service_link.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/marshal.h"

using activation::protocol::DispCall;
using activation::client::LocalRunningObjects;
using activation::client::ServiceLink;

namespace {

// How many entries one lookup may find unusable (revoked meanwhile, their process gone) before
// it gives up.
constexpr size_t kMaxStaleEntries = 16;

}  // namespace

HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister) {
  if (!punk || !pdwRegister) return E_INVALIDARG;
  bool strong = (dwFlags & ACTIVEOBJECT_WEAK) == 0;
  DWORD cookie = LocalRunningObjects::Instance().Add(punk, rclsid, strong);
  *pdwRegister = cookie;
  if (!CoIsApartmentThread()) return S_OK;
  // The entry stays in this process's table even when the service cannot be reached now: the
  // next connection replays it.
  // The waiting notices stay waiting: they name other entries or other tables, and an entry
  // revoked a moment ago that the service still lists is passed over by a lookup (its agent
  // answers MK_E_UNAVAILABLE). So an object that a part server makes for an activation costs
  // that activation one call to the service, not one more for the object dropped before it.
  // While this process serves a call (an object made for an activation), that call does not
  // wait for the service's answer either: the registration is in the service's socket before
  // the served call's answer goes out, and the service takes in what has arrived before any
  // lookup, so whoever looks after the answer finds the entry. A registration outside any served
  // call waits as before: nothing orders a later lookup after it otherwise.
  if (rpc::ObjectExporter* exporter = rpc::ApartmentExporter(); exporter && exporter->servingDepth() > 0 && ServiceLink::Instance().connected()) {
    Result<ComPtr<IDispatch>> session = ServiceLink::Instance().Session();
    if (session && SUCCEEDED(activation::protocol::DispCall().Guid(rclsid).Int(static_cast<int32_t>(cookie)).Post(
                       session.value().get(), activation::protocol::Session::kRegisterActiveObject)))
      return S_OK;
  }
  (void)ServiceLink::Instance().CallSession(
      [&](IDispatch* session) {
        return activation::protocol::DispCall().Guid(rclsid).Int(static_cast<int32_t>(cookie)).Invoke(session, activation::protocol::Session::kRegisterActiveObject);
      },
      false);
  return S_OK;
}

HRESULT RevokeActiveObject(DWORD dwRegister, void*) {
  std::optional<activation::client::LocalRunningObject> removed = LocalRunningObjects::Instance().Remove(dwRegister);
  if (!removed) return E_INVALIDARG;
  // Lookups that reach this process now find nothing; the service learns it from the event loop,
  // so an object's destruction never waits for the service.
  ServiceLink::NotifyRevokedFromAnyThread(dwRegister);
  // Released last: the object's destruction may revoke other entries.
  if (removed->strong) removed->object->Release();
  return S_OK;
}

HRESULT GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk) {
  if (!ppunk) return E_POINTER;
  *ppunk = nullptr;
  if (!CoIsApartmentThread()) {
    ComPtr<IUnknown> own = LocalRunningObjects::Instance().FindEarliest(rclsid);
    if (!own) return MK_E_UNAVAILABLE;
    *ppunk = own.Detach();
    return S_OK;
  }
  std::vector<int32_t> excluded;
  while (excluded.size() <= kMaxStaleEntries) {
    Result<activation::client::FoundOffer> offer =
        ServiceLink::Instance().Find(activation::protocol::Session::kFindActiveObject, rclsid, excluded);
    if (!offer) {
      if (offer.code() == MK_E_UNAVAILABLE) return MK_E_UNAVAILABLE;
      // Without the service, this process's own objects can still be found.
      ComPtr<IUnknown> own = LocalRunningObjects::Instance().FindEarliest(rclsid);
      if (!own) return activation::protocol::Fail(offer.error());
      *ppunk = own.Detach();
      return S_OK;
    }
    ComPtr<IDispatch> agent;
    HRESULT hr = CoUnmarshalInterface(offer.value().agent, IID_IDispatch, agent.put_void());
    if (SUCCEEDED(hr)) {
      VARIANT result;
      VariantInit(&result);
      hr = activation::protocol::DispCall().Int(offer.value().cookie).Invoke(agent.get(), activation::protocol::Agent::kGetActiveObject, &result);
      if (SUCCEEDED(hr)) {
        if ((result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) && result.punkVal) {
          *ppunk = result.punkVal;
          return S_OK;
        }
        VariantClear(&result);
        hr = MK_E_UNAVAILABLE;
      }
    }
    // Revoked meanwhile, or its process has gone: look for another entry.
    if (hr != MK_E_UNAVAILABLE && !activation::client::IsPeerGone(hr)) return hr;
    excluded.push_back(offer.value().id);
  }
  return MK_E_UNAVAILABLE;
}
