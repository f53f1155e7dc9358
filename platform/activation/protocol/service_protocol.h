// The members of the three objects through which the activation service and its clients talk,
// by DISPID (docs/activation.md, "Protocol"). Arguments are listed in declaration order; class
// and interface identifiers travel as text in registry form.
//
//   Activator (the service's published object; its reference is the file activation.ref)
//     1 Attach(agent: IDispatch, lifeline: IUnknown, pid: I4) -> IDispatch session
//     2 Stop()                          the service ends after answering
//     3 ProcessId() -> I4               the service's process id
//
//   Session (one per client process; it ends when the client's connection does)
//     1 RegisterClassObject(clsid, cookie: I4, flags: I4, suspended: I4[, gate: UI1[]])
//                                       -> I4 registration id; gate, the standalone reference
//                                       of the registration's class-object gate (multiple-use
//                                       registrations only), came later and may be left out
//     2 RevokeClassObject(cookie: I4)
//     3 SetClassObjectsSuspended(suspended: I4)
//     4 RegisterActiveObject(clsid, cookie: I4)   a process serving a call sends it without
//                                       waiting for the answer (a call without a reply)
//     5 RevokeActiveObject(cookie: I4)
//     6 FindClassObject(clsid, request: I4, excluded: I4[]) -> Found | S_FALSE with I4 wait (ms)
//     7 FindActiveObject(clsid, request: I4, excluded: I4[]) -> Found | S_FALSE with I4 wait (ms)
//                                       answered after what has arrived on every connection is served
//     8 Ready()                         everything this client had registered is replayed
//     9 IsClassServed(clsid) -> I4      1 when a registration of clsid is offered now, else 0;
//                                       answered at once, never starting a server
//    10 RevokeActiveObjects(cookies: I4[])  RevokeActiveObject for each cookie, in one call;
//                                       cookies that name no entry are passed over
//
//   Agent (one per client process, exported by it)
//     1 CreateInstance(cookie: I4, iid) -> IUnknown   a new object of a registered class object
//     2 GetClassObject(cookie: I4) -> IUnknown         the class object itself
//     3 GetActiveObject(cookie: I4) -> IUnknown        a registered running object
//     4 Complete(request: I4, result: I4, found, description: BSTR)
//                                                      the end of a request answered with S_FALSE;
//                                                      found is VT_EMPTY for a failure
//     5 ServiceEnding()                                the service is stopping on purpose
//
// Found is an array of variants [id: I4, agent reference: UI1[], cookie: I4] and, for
// FindClassObject, a fourth element [gate reference: UI1[]]: the registration (or running-object
// entry) id, the standalone reference of the offering process's agent, the cookie that agent
// knows the registration by, and the reference of the registration's class-object gate as the
// offering process gave it (empty when it gave none). A client creates an object through the
// gate with one IClassFactory::CreateInstance call that returns the interface it asked for, and
// keeps the gate's proxy for the next activation; without a gate it calls the agent. Clients
// that read only the first three elements are unaffected by the fourth. The service never holds
// a class object or a running object and never unmarshals what it forwards, so a weak entry
// keeps nothing alive and every object reference a client gets names the server process.
//
// Not API: internal to platform/activation.
#pragma once

#include <cstdint>

#include "platform/automation/dispatch.h"

namespace activation::protocol {

// One scope per object for its members' DISPIDs; never instantiated.
struct Activator {
  static constexpr DISPID kAttach = 1;
  static constexpr DISPID kStop = 2;
  static constexpr DISPID kProcessId = 3;
};

struct Session {
  static constexpr DISPID kRegisterClassObject = 1;
  static constexpr DISPID kRevokeClassObject = 2;
  static constexpr DISPID kSetClassObjectsSuspended = 3;
  static constexpr DISPID kRegisterActiveObject = 4;
  static constexpr DISPID kRevokeActiveObject = 5;
  static constexpr DISPID kFindClassObject = 6;
  static constexpr DISPID kFindActiveObject = 7;
  static constexpr DISPID kReady = 8;
  static constexpr DISPID kIsClassServed = 9;
  static constexpr DISPID kRevokeActiveObjects = 10;
};

struct Agent {
  static constexpr DISPID kCreateInstance = 1;
  static constexpr DISPID kGetClassObject = 2;
  static constexpr DISPID kGetActiveObject = 3;
  static constexpr DISPID kComplete = 4;
  static constexpr DISPID kServiceEnding = 5;
};

// Element positions of a Found answer.
inline constexpr LONG kFoundId = 0;
inline constexpr LONG kFoundAgent = 1;
inline constexpr LONG kFoundCookie = 2;
inline constexpr LONG kFoundClassObject = 3;  // FindClassObject only; may be missing or empty

// Ids a client may exclude in one request (those it has already found unusable).
inline constexpr size_t kMaxExcluded = 64;

}  // namespace activation::protocol
