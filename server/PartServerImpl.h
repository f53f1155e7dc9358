// TPartServer (unit PartServerImpl): the automation object clients of the part server talk to.
// It implements IPartServer by calling the store on PartDM and is the source of
// IPartServerEvents: after every change it calls the matching event on each sink connected to
// this object, one after the other in cookie order, before the changing method returns.
//
// Ownership and threads: made by its class factory for each activation, one reference held by
// the activating client; it deletes itself when the last reference goes. It lives on the
// process's main thread (a single-threaded apartment); calls nested inside a broadcast (a
// client's reload, another client's change) run to completion on that thread. While it exists it
// is registered, weakly, in the running object table under CLSID_PartServer.
#pragma once

#include <memory>

#include "contract/Vantoro_TLB.h"
#include "platform/com/connection_point.h"
#include "platform/frame/com_object.h"
#include "platform/frame/connection_points.h"

class TAutoObjectFactory;

class TPartServer : public TAutoObjectImpl<TPartServer, IPartServer> {
 public:
  TPartServer() = default;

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

  // The enumerator of the connections of the IPartServerEvents point, or an empty reference.
  // Raises a failure carrying the result code when the container or the point cannot be found.
  ComPtr<IEnumConnections> GetEventConnections();

 protected:
  // Revokes the running-object registration, then releases the connection points and with them
  // every sink still connected.
  ~TPartServer() override;

 private:
  // Calls the event dispid on every connected sink; args in declaration order.
  void Broadcast(DISPID dispid, std::initializer_list<const VARIANT*> args);
  // Unadvises the sink in the slot named by cookie (a sink that can no longer be reached).
  void DropSink(DWORD cookie);

  std::unique_ptr<TConnectionPoints> FConnectionPoints;
  DWORD FROTCookie = 0;
};

// Creates the class factory of PartServer over the program's type library (multiple instances,
// apartment threading). Raises the factory's messages when the library does not match.
TAutoObjectFactory* CreatePartServerFactory(ITypeLib* typeLib);
