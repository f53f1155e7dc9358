// TPartServer: the client programs' component for the part server (coclass PartServer of the
// Vantoro library). Each client window owns one, PartServer1. It obtains a part server object
// through COM by the rules of TOleServer (platform/client_component/ole_server.h), keeps the object's
// IPartServer reference, offers the six IPartServer methods under their own names, and turns the
// server's IPartServerEvents calls into the window's OnAdd, OnDelete and OnModify handlers.
//
// The component is declared in the library's client unit, so it carries the unit's name as its
// namespace; the part server program's own TPartServer (server/PartServerImpl.h) is the object
// on the other side and a different class.
//
// Calls: every wrapper reads DefaultInterface (so the first call connects with the settings of
// that moment), calls the method through the dual interface's own function table (never through
// IDispatch::Invoke), and raises EOleException for a failure result, with the server's
// description without its trailing full stops and blanks as the message. Variant arguments are
// copied for the call; the caller's variants are never changed. The part number is passed as the
// caller's string. A variant result starts empty and receives the server's answer.
//
// Events: DISPID 1 calls OnAdd(Sender, varFields, varValues), 2 OnDelete(Sender, PartNumber), 3
// OnModify(Sender, PartNumber, varFields, varValues), each only when assigned and only when the
// call carries at least the contract's number of arguments; every other DISPID is ignored. The
// server calls the sink of every client before its changing method returns, so a client sees its
// own change as an event while its wrapper still waits; handlers may call wrappers themselves.
//
// Ownership and threads: owned by its window, on the apartment's main thread, like TOleServer.
// The handlers are called on that thread and must not outlive what they are bound to; the
// window's destruction frees the component, after which no handler is called.
#pragma once

#include <functional>

#include "contract/Vantoro_TLB.h"
#include "platform/automation/bstr.h"
#include "platform/automation/ole_variant.h"
#include "platform/client_component/ole_server.h"
#include "platform/com/com_ptr.h"

namespace Vantoro_TLB {

// The handler types; the variants hold what the server sent (a part number string, a field
// array, a value array) and belong to the sink for the duration of the call.
using TPartServerOnAdd = std::function<void(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues)>;
using TPartServerOnDelete = std::function<void(TObject* Sender, OleVariant& PartNumber)>;
using TPartServerOnModify = std::function<void(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                               const OleVariant& varValues)>;

// The identity of the part server class: CLSID_PartServer, IPartServer, IPartServerEvents and
// the ProgID "Vantoro.PartServer".
const TServerData& PartServerData();

class TPartServer : public TOleServer {
 public:
  explicit TPartServer(TComponent* owner);

  // Connects when not connected; raises the connect failures, or EAssertionFailed with
  // "DefaultInterface is NULL. ..." when still not connected afterwards. A new reference.
  ComPtr<IPartServer> DefaultInterface();
  // Disconnects, then uses svrIntf (which the caller already holds) as the default interface and
  // advises the sink on it.
  void ConnectTo(IPartServer* svrIntf);

  // IPartServer, early bound.
  OleVariant GetAll(const OleVariant& varFields);
  OleVariant GetPart(const BStr& PartNumber, const OleVariant& varFields);
  void AddPart(const OleVariant& varFields, const OleVariant& varValues);
  void DeletePart(const BStr& PartNumber);
  void ModifyPart(const BStr& PartNumber, const OleVariant& varFields, const OleVariant& varValues);
  void UsePart(const BStr& PartNumber, int32_t Quantity);

  TPartServerOnAdd OnAdd;
  TPartServerOnDelete OnDelete;
  TPartServerOnModify OnModify;

  // The dispatcher of the sink's calls.
  void InvokeEvent(DISPID dispId, TVariantArray& params) override;
};

}  // namespace Vantoro_TLB
