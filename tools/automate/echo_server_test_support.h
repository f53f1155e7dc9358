// The object automate's in-process tests talk to: TEchoServer, an automation object of the
// automation-server frame over the test contract (testdata/AutomateTest.idl), whose calls echo,
// fail and fire events on every connected sink. It counts its instances so a test can check that
// nothing is left behind. Not part of any library.
#pragma once

#include <memory>
#include <string>

#include "contract/AutomateTest_TLB.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/automation/type_lib.h"
#include "platform/com/exception.h"
#include "platform/frame/com_object.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/connection_points.h"

namespace automate_test {

inline int g_echoServersAlive = 0;
// Whether new objects register themselves, weakly, in the running object table (the server
// program's do, as the part server's objects do).
inline bool g_registerRunning = false;

class TEchoServer : public TAutoObjectImpl<TEchoServer, IEchoServer> {
 public:
  TEchoServer() { ++g_echoServersAlive; }

  void Initialize() override {
    TAutoObjectImpl::Initialize();
    FConnectionPoints = std::make_unique<TConnectionPoints>(*this);
    if (AutoFactory() && AutoFactory()->EventTypeInfo())
      FConnectionPoints->CreateConnectionPoint(AutoFactory()->EventIID(), TConnectionKind::ckMulti);
    if (g_registerRunning) RegisterActiveObject(GetUnknown(), CLSID_EchoServer, ACTIVEOBJECT_WEAK, &FROTCookie);
  }

  // IEchoServer
  HRESULT Echo(VARIANT Value, VARIANT* Result) override {
    return SafeCall([&] { VariantCopy(Result, &Value); });
  }
  HRESULT Fail(BSTR Message) override {
    return SafeCall([&] { throw Exception(BstrToAnsi(Message)); });
  }
  HRESULT Fire(BSTR Text, LONG Count) override {
    return SafeCall([&] {
      VARIANT args[2];
      VariantInit(&args[0]);
      VariantInit(&args[1]);
      args[0].vt = VT_I4;  // the last parameter is slot 0
      args[0].lVal = Count;
      args[1].vt = VT_BSTR;
      args[1].bstrVal = Text;  // borrowed for the calls
      Broadcast(IEchoEvents::DISPID_OnFired, args, 2);
    });
  }
  HRESULT Add(LONG A, LONG B, LONG* Sum) override {
    return SafeCall([&] { *Sum = A + B; });
  }
  HRESULT Nothing() override { return S_OK; }

  size_t SinkCount() const {
    TConnectionPoint* point = FConnectionPoints ? FConnectionPoints->Find(DIID_IEchoEvents) : nullptr;
    return point ? point->SinkCount() : 0;
  }

 protected:
  ~TEchoServer() override {
    if (FROTCookie) RevokeActiveObject(FROTCookie, nullptr);
    --g_echoServersAlive;
  }

 private:
  void Broadcast(DISPID dispid, VARIANT* args, UINT count) {
    TConnectionPoint* point = FConnectionPoints->Find(DIID_IEchoEvents);
    ComPtr<IEnumConnections> connections;
    if (!point || FAILED(point->EnumConnections(connections.put()))) throw Exception("no connection point");
    CONNECTDATA data{};
    for (int round = 0; round < 100 && connections->Next(1, &data, nullptr) == S_OK; ++round) {
      ComPtr<IUnknown> sink = ComPtr<IUnknown>::Attach(data.pUnk);
      ComPtr<IDispatch> events;
      if (FAILED(sink->QueryInterface(DIID_IEchoEvents, events.put_void()))) throw Exception("Interface not supported");
      DISPPARAMS params{args, nullptr, count, 0};
      HRESULT hr = events->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
      if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
    }
  }

  std::unique_ptr<TConnectionPoints> FConnectionPoints;
  DWORD FROTCookie = 0;
};

}  // namespace automate_test
