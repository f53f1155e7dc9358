// TPartServerObject (unit PartServerImpl): the automation object clients of the part server
// talk to. Its factory's messages name it TPartServer, as they always have ("Type information
// missing for class TPartServer"); in code it is TPartServerObject, so that it is not taken for
// the clients' component Vantoro_TLB::TPartServer on the other side. It implements IPartServer by calling the
// store on PartDM and is the source of IPartServerEvents through the generated event source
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

#include <memory>

#include "contract/Vantoro_TLB.h"
#include "contract/Vantoro_TLB_events.h"
#include "platform/com/connection_point.h"
#include "platform/frame/com_object.h"
#include "platform/frame/connection_points.h"

class TAutoObjectFactory;

class TPartServerObject : public TAutoObjectImpl<TPartServerObject, IPartServer> {
 public:
  TPartServerObject() = default;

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

 protected:
  // Revokes the running-object registration, then releases the connection points and with them
  // every sink still connected.
  ~TPartServerObject() override;

 private:
  // The event source; raises EOleSysError E_NOINTERFACE before Initialize made it, when the
  // object has no connection points.
  const TPartServerEventSource& Events() const;

  std::unique_ptr<TConnectionPoints> FConnectionPoints;
  std::unique_ptr<TPartServerEventSource> FEvents;
  DWORD FROTCookie = 0;
};

// Creates the class factory of PartServer over the program's type library (multiple instances,
// apartment threading). Raises the factory's messages when the library does not match.
TAutoObjectFactory* CreatePartServerFactory(ITypeLib* typeLib);
