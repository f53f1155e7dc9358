// Connection points of the automation-server frame: the container an object answers as
// IConnectionPointContainer, its connection points, and their enumerators.
//
// Slots and cookies. A connection point keeps its sinks in a list of slots. Advise puts a sink
// into the first empty slot, or a new slot at the end, and answers the slot's position counted
// from 1 as the cookie. Unadvise empties the slot (it is reused by the next Advise); a cookie that
// names no filled slot gives CONNECT_E_NOCONNECTION. Slots are never removed, so a cookie keeps
// naming its slot for the life of the point.
//
// Enumerating. EnumConnections gives an enumerator over the slots that exist when it is made. It
// reads each slot when its turn comes: a sink that disconnected before that is skipped, a slot
// emptied and filled again delivers its new sink, and slots added after the enumerator was made
// are not visited. This is what a broadcast needs when sinks connect and disconnect from inside
// the event calls it makes. An enumerator holds a reference on the object.
//
// Ownership and identity. The container is owned by its object (a field of the concrete class,
// created in Initialize) and is answered on the object's own identity: its QueryInterface,
// AddRef and Release are the object's. The container owns its connection points; a point's
// AddRef and Release are the object's too, so a client holding a point keeps the whole object
// alive. The container must live as long as the object does (it goes with the object's
// destruction). A point holds one reference on every connected sink
// and releases them when it is destroyed. All of it belongs to the object's apartment thread.
//
// Broadcasting. An object fires an event through Broadcast (the typed event sources the type
// library compiler generates call nothing else): the event goes to every sink of the point, one
// after the other in cookie order, before Broadcast returns. Broadcast alone decides argument
// order, error information and which sink failures mean the sink is gone.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/automation/dispatch.h"

#include "platform/com/connection_point.h"

class TComObject;
class TConnectionPoints;

enum class TConnectionKind {
  ckSingle,  // at most one sink; a second Advise gives CONNECT_E_ADVISELIMIT
  ckMulti,   // any number of sinks
};

// The object's connect step beyond the interface check: told about a sink that passed it, before
// the sink is stored (connecting true; a failure result refuses the sink), and about a sink that
// was just removed (connecting false; the result is ignored).
using TConnectEvent = std::function<HRESULT(IUnknown* sink, bool connecting)>;

class TConnectionPoint final : public IConnectionPoint {
 public:
  TConnectionPoint(const TConnectionPoint&) = delete;
  TConnectionPoint& operator=(const TConnectionPoint&) = delete;
  ~TConnectionPoint();

  const IID& ConnectionIID() const { return iid_; }
  TConnectionKind Kind() const { return kind_; }
  // Filled slots.
  size_t SinkCount() const;

  // IUnknown: the point answers IUnknown and IConnectionPoint itself; counting is the object's.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  // The connect step: the sink is asked for the point's interface; a sink that does not answer is
  // refused with that call's result (E_NOINTERFACE) and nothing is added.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT Unadvise(DWORD dwCookie) override;
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  // The slot list, shared with enumerators so that they stay sound even when the point goes
  // first. Null entries are empty slots; every other entry holds a reference.
  using Slots = std::vector<IUnknown*>;

 private:
  friend class TConnectionPoints;
  TConnectionPoint(TConnectionPoints& container, const IID& iid, TConnectionKind kind, TConnectEvent onConnect);
  // A single-connection point that already has its sink.
  bool Full() const;

  TConnectionPoints& container_;
  IID iid_;
  TConnectionKind kind_;
  TConnectEvent onConnect_;
  std::shared_ptr<Slots> slots_;
};

class TConnectionPoints final : public IConnectionPointContainer {
 public:
  // A container whose controller is object; from now on the object answers
  // IConnectionPointContainer with it. One container per object.
  explicit TConnectionPoints(TComObject& object);
  TConnectionPoints(const TConnectionPoints&) = delete;
  TConnectionPoints& operator=(const TConnectionPoints&) = delete;
  // Destroys the points (releasing their sinks); the object stops answering the container.
  ~TConnectionPoints();

  // Adds a point serving iid. The container owns it; the pointer stays valid for its life.
  TConnectionPoint* CreateConnectionPoint(const IID& iid, TConnectionKind kind, TConnectEvent onConnect = {});
  // The point serving iid, or null.
  TConnectionPoint* Find(const IID& iid) const;
  TComObject& Controller() const { return object_; }

  // Calls event dispid (DISPATCH_METHOD) on every sink connected to the point serving iid, with
  // args given in declaration order (passed in the standard reverse order: the last is slot 0;
  // the variants are not copied and stay the caller's). A sink is asked for iid before its call.
  // A sink that can no longer be reached (RPC_E_DISCONNECTED, RPC_S_SERVER_UNAVAILABLE_HR or
  // RPC_E_TIMEOUT from that question or from the call) is unadvised and the broadcast goes on.
  // Any other failure ends the broadcast by raising: a sink that does not answer iid raises
  // Exception "Interface not supported"; a failed call raises EOleSysError, for DISP_E_EXCEPTION
  // with the exception information's code, help context and description (without trailing full
  // stops and blanks), otherwise with the call's code; the message falls back to the system's
  // text for the code. Raises EOleSysError with CONNECT_E_NOCONNECTION when no point serves iid.
  void Broadcast(const IID& iid, DISPID dispid, std::initializer_list<const VARIANT*> args);

  // IUnknown: the object's.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 private:
  TComObject& object_;
  std::vector<std::unique_ptr<TConnectionPoint>> points_;
};
