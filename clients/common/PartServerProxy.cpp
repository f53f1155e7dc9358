#include "clients/common/PartServerProxy.h"

#include "platform/automation/error_info.h"

namespace Vantoro_TLB {

namespace {

// The number of arguments each event of the contract carries.
constexpr size_t kOnAddArgs = 2;
constexpr size_t kOnDeleteArgs = 1;
constexpr size_t kOnModifyArgs = 3;

// Runs one early-bound call and raises its failure. Error information that an earlier failure
// left unread must not be taken for this call's description.
template <class Call>
void CallServer(Call&& call) {
  SetErrorInfo(0, nullptr);
  CheckSafeCallResult(call());
}

}  // namespace

const TServerData& PartServerData() {
  static const TServerData data{CLSID_PartServer, IID_IPartServer, DIID_IPartServerEvents, "Vantoro.PartServer"};
  return data;
}

TPartServer::TPartServer(TComponent* owner) : TOleServer(owner, PartServerData()) {}

ComPtr<IPartServer> TPartServer::DefaultInterface() {
  // The reference is the one QueryInterface answered for IID_IPartServer.
  return ComPtr<IPartServer>(static_cast<IPartServer*>(static_cast<void*>(CheckedDefaultInterface())));
}

void TPartServer::ConnectTo(IPartServer* svrIntf) { ConnectToInterface(svrIntf); }

OleVariant TPartServer::GetAll(const OleVariant& varFields) {
  ComPtr<IPartServer> intf = DefaultInterface();
  OleVariant fields(varFields);
  OleVariant result;
  CallServer([&] { return intf->GetAll(fields.Raw(), result.Put()); });
  return result;
}

OleVariant TPartServer::GetPart(const BStr& PartNumber, const OleVariant& varFields) {
  ComPtr<IPartServer> intf = DefaultInterface();
  OleVariant fields(varFields);
  OleVariant result;
  CallServer([&] { return intf->GetPart(PartNumber.get(), fields.Raw(), result.Put()); });
  return result;
}

void TPartServer::AddPart(const OleVariant& varFields, const OleVariant& varValues) {
  ComPtr<IPartServer> intf = DefaultInterface();
  OleVariant fields(varFields);
  OleVariant values(varValues);
  CallServer([&] { return intf->AddPart(fields.Raw(), values.Raw()); });
}

void TPartServer::DeletePart(const BStr& PartNumber) {
  ComPtr<IPartServer> intf = DefaultInterface();
  CallServer([&] { return intf->DeletePart(PartNumber.get()); });
}

void TPartServer::ModifyPart(const BStr& PartNumber, const OleVariant& varFields, const OleVariant& varValues) {
  ComPtr<IPartServer> intf = DefaultInterface();
  OleVariant fields(varFields);
  OleVariant values(varValues);
  CallServer([&] { return intf->ModifyPart(PartNumber.get(), fields.Raw(), values.Raw()); });
}

void TPartServer::UsePart(const BStr& PartNumber, int32_t Quantity) {
  ComPtr<IPartServer> intf = DefaultInterface();
  CallServer([&] { return intf->UsePart(PartNumber.get(), Quantity); });
}

void TPartServer::InvokeEvent(DISPID dispId, TVariantArray& params) {
  // Each handler is copied first, so that it may replace itself or free this component; nothing
  // of the component is used after the call. A call with fewer arguments than its event
  // declares is ignored rather than read beyond what arrived.
  switch (dispId) {
    case IPartServerEvents::DISPID_OnAdd:
      if (TPartServerOnAdd handler = OnAdd; handler && params.size() >= kOnAddArgs) handler(this, params[0], params[1]);
      break;
    case IPartServerEvents::DISPID_OnDelete:
      if (TPartServerOnDelete handler = OnDelete; handler && params.size() >= kOnDeleteArgs) handler(this, params[0]);
      break;
    case IPartServerEvents::DISPID_OnModify:
      if (TPartServerOnModify handler = OnModify; handler && params.size() >= kOnModifyArgs)
        handler(this, params[0], params[1], params[2]);
      break;
    default:
      break;
  }
}

}  // namespace Vantoro_TLB
