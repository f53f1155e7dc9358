/*
 * Turns dispatch calls into lookups in the process's own tables: a cookie picks a class object or
 * a running object, and the outcome goes back as an IUnknown in the result variant. CreateInstance
 * makes the object at once, while GetClassObject wraps the factory in a gate that asks the class
 * table again at every creation. Complete and ServiceEnding instead pass news on to the handlers
 * given at construction.
 */
#include "platform/activation/client/process_agent.h"

#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/protocol/service_protocol.h"

namespace activation::client {

namespace {

// Expands to several statements and returns from the enclosing function on a bad argument, so it
// needs a braced scope and cannot be the body of an unbraced if.
#define AGENT_ARG(var, expr)                          \
  auto var##_result = (expr);                         \
  if (!var##_result) return protocol::Fail(var##_result.error()); \
  auto var = std::move(var##_result).value()

HRESULT ReturnObject(IUnknown* p, VARIANT* result) {
  ComPtr<IUnknown> identity;
  // COM identity is the pointer that a query for IID_IUnknown yields, so p itself will not do.
  // Detach then moves that reference into the variant, whose receiver releases it.
  HRESULT hr = p->QueryInterface(IID_IUnknown, identity.put_void());
  if (FAILED(hr)) return hr;
  result->vt = VT_UNKNOWN;
  result->punkVal = identity.Detach();
  return S_OK;
}

}  // namespace

// Call switches over these same ids, so a new member needs an entry in both places.
ProcessAgent::ProcessAgent(Handlers handlers)
    : protocol::DispatchObject({{protocol::Agent::kCreateInstance, "CreateInstance"},
                      {protocol::Agent::kGetClassObject, "GetClassObject"},
                      {protocol::Agent::kGetActiveObject, "GetActiveObject"},
                      {protocol::Agent::kComplete, "Complete"},
                      {protocol::Agent::kServiceEnding, "ServiceEnding"}}),
      handlers_(std::move(handlers)) {}

HRESULT ProcessAgent::Call(DISPID member, const protocol::DispArgs& a, VARIANT* result) {
  switch (member) {
    case protocol::Agent::kCreateInstance: {
      if (HRESULT hr = a.Expect(2); FAILED(hr)) return hr;
      AGENT_ARG(cookie, a.Int(0));
      AGENT_ARG(iid, a.Guid(1));
      Result<ComPtr<IUnknown>> object = LocalClassObjects::Instance().TakeForActivation(static_cast<DWORD>(cookie));
      if (!object) return protocol::Fail(object.error());
      ComPtr<IClassFactory> factory;
      if (FAILED(object.value()->QueryInterface(IClassFactory::iid, factory.put_void())) || !factory)
        return protocol::Fail(E_NOINTERFACE, "the registered class object is no class factory");
      ComPtr<IUnknown> made;
      // Asking for iid already here makes an unsupported interface fail the activation itself,
      // though only the IUnknown is returned.
      HRESULT hr = factory->CreateInstance(nullptr, iid, made.put_void());
      if (FAILED(hr)) return hr;
      if (!made) return E_UNEXPECTED;
      return ReturnObject(made.get(), result);
    }
    case protocol::Agent::kGetClassObject: {
      if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
      AGENT_ARG(cookie, a.Int(0));
      Result<ComPtr<IUnknown>> object = LocalClassObjects::Instance().TakeForActivation(static_cast<DWORD>(cookie));
      if (!object) return protocol::Fail(object.error());
      ComPtr<IClassFactory> factory;
      if (FAILED(object.value()->QueryInterface(IClassFactory::iid, factory.put_void())) || !factory)
        return protocol::Fail(E_NOINTERFACE, "the registered class object is no class factory");
      ComPtr<IClassFactory> gate = ComPtr<IClassFactory>::Attach(new ClassObjectGate(static_cast<DWORD>(cookie), factory));
      return ReturnObject(gate.get(), result);
    }
    case protocol::Agent::kGetActiveObject: {
      if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
      AGENT_ARG(cookie, a.Int(0));
      ComPtr<IUnknown> object = LocalRunningObjects::Instance().Get(static_cast<DWORD>(cookie));
      // The entry was revoked after the service listed it; GetActiveObject in the client takes
      // this code as a cue to try another entry.
      if (!object) return MK_E_UNAVAILABLE;
      return ReturnObject(object.get(), result);
    }
    case protocol::Agent::kComplete: {
      if (HRESULT hr = a.Expect(4); FAILED(hr)) return hr;
      AGENT_ARG(request, a.Int(0));
      AGENT_ARG(code, a.Int(1));
      AGENT_ARG(description, a.Text(3));
      AGENT_ARG(found, a.Any(2));
      // Calling an empty std::function throws, so an unset handler is skipped and the call still
      // succeeds.
      if (handlers_.complete) handlers_.complete(request, code, *found, description);
      return S_OK;
    }
    case protocol::Agent::kServiceEnding:
      if (HRESULT hr = a.Expect(0); FAILED(hr)) return hr;
      if (handlers_.serviceEnding) handlers_.serviceEnding();
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

ClassObjectGate::ClassObjectGate(DWORD cookie, ComPtr<IClassFactory> factory, bool offeredOnly)
    : cookie_(cookie), factory_(std::move(factory)), offeredOnly_(offeredOnly) {}

HRESULT ClassObjectGate::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  LocalClassObjects& table = LocalClassObjects::Instance();
  // Looked up on each call, since the gate's own factory reference can outlast the registration.
  if (!(offeredOnly_ ? table.Offers(cookie_) : table.Serves(cookie_))) return CO_E_SERVER_STOPPING;
  return factory_->CreateInstance(pUnkOuter, riid, ppvObject);
}

// Skips the table check, so an unlock still reaches the factory after the registration has gone.
HRESULT ClassObjectGate::LockServer(BOOL fLock) { return factory_->LockServer(fLock); }

Lifeline::~Lifeline() {
  // Moved out first: the call may end what owns the function.
  std::function<void()> onGone = std::move(onGone_);
  if (onGone) onGone();
}

}  // namespace activation::client
