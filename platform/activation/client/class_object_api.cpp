// CoRegisterClassObject and its companions: this process's class objects and server count.
#include "platform/activation/client/activation.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/process_agent.h"
#include "platform/activation/client/remote_door.h"
#include "platform/activation/client/service_link.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"

using activation::protocol::DispCall;
using activation::client::LocalClassObjects;
using activation::client::ServiceLink;

namespace {

// Tells the service whether this process's class objects are offered; callable on any thread.
void NotifySuspension(bool suspended) {
  ServiceLink::NotifyFromAnyThread([suspended](IDispatch* session) {
    (void)activation::protocol::DispCall().Int(suspended ? 1 : 0).Invoke(session, activation::protocol::Session::kSetClassObjectsSuspended);
  });
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister) {
  if (!lpdwRegister) return E_POINTER;
  *lpdwRegister = 0;
  if (!pUnk) return E_INVALIDARG;
  if (flags & ~(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED)) return E_INVALIDARG;
  if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return E_INVALIDARG;
  if (!(dwClsContext & CLSCTX_LOCAL_SERVER)) {
    // Kept inside the process: no service is needed.
    *lpdwRegister = LocalClassObjects::Instance().Add(rclsid, pUnk, dwClsContext, flags);
    return S_OK;
  }
  if (!CoIsApartmentThread()) return CO_E_NOTINITIALIZED;
  ServiceLink& link = ServiceLink::Instance();
  // Connected first, so that the replay of a new connection does not already carry this one.
  Result<ComPtr<IDispatch>> session = link.Session();
  if (!session) return activation::protocol::Fail(session.error());
  LocalClassObjects& table = LocalClassObjects::Instance();
  DWORD cookie = table.Add(rclsid, pUnk, dwClsContext, flags);
  bool suspended = (flags & REGCLS_SUSPENDED) || table.stopping();
  std::vector<uint8_t> gateReference;
  if (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) {
    // The gate activating clients create objects through, each with one call; without one (a
    // class object that is no factory) they go through the agent.
    ComPtr<IClassFactory> factory;
    if (SUCCEEDED(pUnk->QueryInterface(IClassFactory::iid, factory.put_void())) && factory) {
      ComPtr<IUnknown> gate = ComPtr<IUnknown>::Attach(new activation::client::ClassObjectGate(cookie, factory, true));
      if (SUCCEEDED(CoMarshalInterface(&gateReference, IClassFactory::iid, gate.get())))
        table.SetGate(cookie, gate, gateReference);
      else
        gateReference.clear();
    }
  }
  HRESULT hr = link.CallSession([&](IDispatch* s) {
    return activation::client::SendClassRegistration(s, rclsid, cookie, flags, suspended, gateReference);
  });
  if (FAILED(hr)) {
    if (ComPtr<IUnknown> gate = table.TakeGate(cookie)) CoDisconnectObject(gate.get(), 0);
    table.Remove(cookie);
    return hr;
  }
  // A server's objects may be handed to clients of other machines; their links come in here.
  activation::client::OpenRemoteDoor();
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  ComPtr<IUnknown> gate = LocalClassObjects::Instance().TakeGate(dwRegister);
  ComPtr<IUnknown> object = LocalClassObjects::Instance().Remove(dwRegister);
  if (!object) return E_INVALIDARG;
  // Clients that keep the gate's proxy learn at their next activation that it is gone, and ask
  // the service again; off the apartment's thread the gate only refuses from now on.
  if (gate && CoIsApartmentThread()) CoDisconnectObject(gate.get(), 0);
  // The process's own table already refuses it; the service learns it from the event loop, so a
  // revocation during the process's end never waits for the service.
  ServiceLink::NotifyFromAnyThread([dwRegister](IDispatch* session) {
    (void)activation::protocol::DispCall().Int(static_cast<int32_t>(dwRegister)).Invoke(session, activation::protocol::Session::kRevokeClassObject);
  });
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  LocalClassObjects& table = LocalClassObjects::Instance();
  table.Resume();
  bool offered = false;
  for (const activation::client::LocalClassObject& c : table.Snapshot())
    if (c.context & CLSCTX_LOCAL_SERVER) offered = true;
  if (!offered) return S_OK;
  if (!CoIsApartmentThread()) return CO_E_NOTINITIALIZED;
  return ServiceLink::Instance().CallSession([](IDispatch* s) {
    return activation::protocol::DispCall().Int(0).Invoke(s, activation::protocol::Session::kSetClassObjectsSuspended);
  });
}

HRESULT CoSuspendClassObjects() {
  LocalClassObjects::Instance().SetAllSuspended(true);
  if (!CoIsApartmentThread()) {
    NotifySuspension(true);
    return S_OK;
  }
  ServiceLink& link = ServiceLink::Instance();
  if (!link.connected()) return S_OK;
  return link.CallSession([](IDispatch* s) {
    return activation::protocol::DispCall().Int(1).Invoke(s, activation::protocol::Session::kSetClassObjectsSuspended);
  });
}

ULONG CoAddRefServerProcess() { return LocalClassObjects::Instance().AddRefServerProcess(); }

ULONG CoReleaseServerProcess() {
  bool reachedZero = false;
  ULONG count = LocalClassObjects::Instance().ReleaseServerProcess(&reachedZero);
  // The process's own table refuses new activations from now on; the service is told as soon as
  // the apartment's loop runs, so it starts a new server for later ones.
  if (reachedZero) NotifySuspension(true);
  return count;
}
