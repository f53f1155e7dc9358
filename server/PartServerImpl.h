// TPartServerObject (unit PartServerImpl): the automation object clients of the part server
// talk to. Its factory's messages name it TPartServer, as they always have ("Type information
// missing for class TPartServer"); in code it is TPartServerObject, so that it is not taken for
// the clients' component Vantoro_TLB::TPartServer on the other side. It implements IPartServer and
// IPartServer2 (which derives from it, so one vtable serves both) by calling the store on PartDM,
// through the movement journal Movements when the program made one, and is the source of IPartServerEvents through the generated event source
// (contract/Vantoro_TLB_events.h): after every change it fires the matching event, which reaches
// each sink connected to this object, one after the other in cookie order, before the changing
// method returns.
//
// Ownership and threads: made by its class factory for each activation, one reference held by
// the activating client; it deletes itself when the last reference goes. It lives on the
// process's main thread (a single-threaded apartment); calls nested inside a broadcast (a
// client's reload, another client's change) run to completion on that thread. While it exists it
// is registered, weakly, in the running object table under CLSID_PartServer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/Vantoro_TLB.h"
#include "contract/Vantoro_TLB_events.h"
#include "platform/com/com_ptr.h"
#include "platform/com/connection_point.h"
#include "platform/frame/com_object.h"
#include "platform/frame/connection_points.h"

class TAutoObjectFactory;
struct TPartChange;

class TPartServerObject : public TAutoObjectImpl<TPartServerObject, IPartServer2> {
 public:
  TPartServerObject() = default;

  // The default interface stays IPartServer; IPartServer2 is answered besides it.
  static bool ClassImplements(REFIID iid) { return iid == IID_IPartServer || iid == IID_IPartServer2; }

  // Binds the object to its factory, creates its connection point for IPartServerEvents and
  // registers it in the running object table.
  void Initialize() override;

  // IPartServer
  HRESULT GetAll(VARIANT varFields, VARIANT* Value) override;
  HRESULT GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) override;
  HRESULT AddPart(VARIANT varFields, VARIANT varValues) override;
  HRESULT DeletePart(BSTR PartNumber) override;
  HRESULT ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) override;
  HRESULT UsePart(BSTR PartNumber, LONG Quantity) override;

  // IPartServer2
  HRESULT ReceivePart(BSTR PartNumber, LONG Quantity) override;
  HRESULT GetHistory(BSTR PartNumber, LONG MaxCount, VARIANT* Value) override;
  HRESULT UndoMovement(LONG MovementId) override;
  HRESULT ImportParts(VARIANT varFields, VARIANT varRows) override;

  // IDispatch, served from IPartServer2's type information, which holds IPartServer's members
  // with their DISPIDs as well: late-bound clients of either interface find what they call.
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // The event source; null before Initialize made it or when the object has no connection points.
  const TPartServerEventSource* EventSource() const { return FEvents.get(); }

 protected:
  // Revokes the running-object registration, then releases the connection points and with them
  // every sink still connected.
  ~TPartServerObject() override;
  void* FindInterface(REFIID iid) override;

 private:
  // The event source; raises EOleSysError E_NOINTERFACE before Initialize made it, when the
  // object has no connection points.
  const TPartServerEventSource& Events() const;
  friend class TEventRouter;
  // Tells the sinks of one change the journal made (an undo, an imported part).
  void FireChange(const TPartChange& change);
  // Fires an event of a change of the parts numbers (before and after it) to the sinks the
  // [Events] Scope setting names (server/EventScope.h).
  void Tell(const std::vector<std::string>& numbers, const std::function<void(const TPartServerEventSource&)>& fire);

  std::unique_ptr<TConnectionPoints> FConnectionPoints;
  std::unique_ptr<TPartServerEventSource> FEvents;
  DWORD FROTCookie = 0;
  ComPtr<ITypeInfo> FDispatch2;  // IPartServer2's type information; null for an older library
};

// Creates the class factory of PartServer over the program's type library (multiple instances,
// apartment threading). Raises the factory's messages when the library does not match.
TAutoObjectFactory* CreatePartServerFactory(ITypeLib* typeLib);
