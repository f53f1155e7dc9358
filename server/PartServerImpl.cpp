#include "server/PartServerImpl.h"

#include <vector>

#include "platform/activation/client/running_object_table.h"
#include "platform/automation/ole_variant.h"
#include "platform/com/exception.h"
#include "platform/vcl/com_object_factory.h"
#include "server/DataModule.h"

namespace {

// The store addresses parts by the table's text, UTF-8.
std::string PartNumberText(BSTR partNumber) { return WideToUtf8(BstrView(partNumber)); }

// A VARIANT holding the caller's part number string, for the events; it does not own the string.
VARIANT PartNumberArgument(BSTR partNumber) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = partNumber;
  return v;
}

// A sink whose process or connection is gone. Such a sink can never answer again, so it is
// dropped instead of failing every later change through this object.
bool IsUnreachable(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR || hr == RPC_E_TIMEOUT;
}

// The failure an event call's result raises.
[[noreturn]] void RaiseEventFailure(HRESULT hr, EXCEPINFO& info) {
  std::string message;
  HRESULT code = hr;
  int helpContext = 0;
  if (hr == DISP_E_EXCEPTION) {
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    message = TrimTrailingStopsAndBlanks(BstrToAnsi(info.bstrDescription));
    code = info.scode;
    helpContext = static_cast<int>(info.dwHelpContext);
  }
  ClearExcepInfo(&info);
  if (message.empty()) message = OleErrorMessage(code);
  throw EOleSysError(message, code, helpContext);
}

}  // namespace

void TPartServer::Initialize() {
  TAutoObjectImpl::Initialize();
  FConnectionPoints = std::make_unique<TConnectionPoints>(*this);
  if (AutoFactory() && AutoFactory()->EventTypeInfo())
    FConnectionPoints->CreateConnectionPoint(AutoFactory()->EventIID(), TConnectionKind::ckMulti);
  // Not examined: without the registration the object still works, it is only not found as the
  // running object.
  RegisterActiveObject(GetUnknown(), CLSID_PartServer, ACTIVEOBJECT_WEAK, &FROTCookie);
}

TPartServer::~TPartServer() {
  if (FROTCookie != 0) RevokeActiveObject(FROTCookie, nullptr);
  FConnectionPoints.reset();
}

HRESULT TPartServer::GetAll(VARIANT varFields, VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant rows = PartDM->GetAll(fields);
    *Value = rows.Detach();
  });
}

HRESULT TPartServer::GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant values = PartDM->GetPart(PartNumberText(PartNumber), fields);
    *Value = values.Detach();
  });
}

HRESULT TPartServer::AddPart(VARIANT varFields, VARIANT varValues) {
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant values(varValues);
    PartDM->AddPart(fields, values);
    Broadcast(1, {&fields.Raw(), &values.Raw()});
  });
}

HRESULT TPartServer::DeletePart(BSTR PartNumber) {
  return SafeCall([&] {
    if (PartDM->DeletePart(PartNumberText(PartNumber))) {
      VARIANT number = PartNumberArgument(PartNumber);
      Broadcast(2, {&number});
    }
  });
}

HRESULT TPartServer::ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) {
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant values(varValues);
    if (PartDM->ModifyPart(PartNumberText(PartNumber), fields, values)) {
      VARIANT number = PartNumberArgument(PartNumber);
      Broadcast(3, {&number, &fields.Raw(), &values.Raw()});
    }
  });
}

HRESULT TPartServer::UsePart(BSTR PartNumber, LONG Quantity) {
  return SafeCall([&] {
    int32_t onHand = PartDM->UsePart(PartNumberText(PartNumber), Quantity);
    OleVariant fields = OleVariant::CreateArray(0, 0, VT_VARIANT);
    fields.PutElement(0, OleVariant(static_cast<int32_t>(fnOnHand)));
    OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
    values.PutElement(0, OleVariant(onHand));
    VARIANT number = PartNumberArgument(PartNumber);
    Broadcast(3, {&number, &fields.Raw(), &values.Raw()});
  });
}

ComPtr<IEnumConnections> TPartServer::GetEventConnections() {
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = GetUnknown()->QueryInterface(IConnectionPointContainer::iid, container.put_void());
  if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(DIID_IPartServerEvents, point.put());
  if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  ComPtr<IEnumConnections> connections;
  point->EnumConnections(connections.put());  // not examined: an empty reference ends the broadcast
  return connections;
}

void TPartServer::Broadcast(DISPID dispid, std::initializer_list<const VARIANT*> args) {
  ComPtr<IEnumConnections> connections = GetEventConnections();
  if (!connections) return;

  // Positional arguments in the standard reverse order: the last parameter is slot 0.
  std::vector<VARIANT> slots(args.size());
  size_t k = args.size();
  for (const VARIANT* arg : args) slots[--k] = *arg;
  DISPPARAMS params{slots.data(), nullptr, static_cast<UINT>(slots.size()), 0};

  for (;;) {
    CONNECTDATA connection{nullptr, 0};
    if (connections->Next(1, &connection, nullptr) != S_OK) break;
    ComPtr<IUnknown> sink = ComPtr<IUnknown>::Attach(connection.pUnk);
    if (!sink) continue;
    ComPtr<IDispatch> events;
    HRESULT hr = sink->QueryInterface(DIID_IPartServerEvents, events.put_void());
    if (IsUnreachable(hr)) {
      DropSink(connection.dwCookie);
      continue;
    }
    if (FAILED(hr) || !events) throw Exception("Interface not supported");
    EXCEPINFO info{};
    hr = events->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, nullptr);
    if (IsUnreachable(hr)) {
      ClearExcepInfo(&info);
      DropSink(connection.dwCookie);
      continue;
    }
    if (FAILED(hr)) RaiseEventFailure(hr, info);
    ClearExcepInfo(&info);
  }
}

void TPartServer::DropSink(DWORD cookie) {
  if (!FConnectionPoints) return;
  if (TConnectionPoint* point = FConnectionPoints->Find(DIID_IPartServerEvents)) point->Unadvise(cookie);
}

TAutoObjectFactory* CreatePartServerFactory(ITypeLib* typeLib) {
  return new TAutoObjectFactory(typeLib, ComClassOf<TPartServer>("TPartServer"), CLSID_PartServer,
                                TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
}
