// The activation API: class objects that a process offers to others, and the creation of objects
// by class identifier, in this process or in a local server program that COM starts on demand.
//
// The machine's activation service (platform/activation/service, docs/activation.md) keeps the table of
// class objects that running processes offer and starts LocalServer32 programs with
// "-Embedding" for classes that no process offers. This library talks to it; the first process
// that needs the service starts it. Object references handed out by an activation name the
// server process directly, so calls never pass through the service.
//
// Threads: every function here that needs the service must be called on the apartment's thread
// (CoInitializeEx); elsewhere it gives CO_E_NOTINITIALIZED. A call that waits for the service
// or for a server program to start waits in a nested loop of the apartment, which serves
// incoming calls meanwhile (platform/rpc/apartment.h). CoAddRefServerProcess and
// CoReleaseServerProcess may be called from any thread.
//
// Ownership: CoRegisterClassObject adds a reference to the class object and CoRevokeClassObject
// releases it. Objects and class objects handed out carry a reference for the caller.
#pragma once

#include "platform/com/unknown.h"

// Where an activation may find the class. In this system an in-process server is a class
// object that this process registered itself; no shared libraries are loaded.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

// How a registered class object is offered. REGCLS_SINGLEUSE: to one activation only;
// REGCLS_MULTIPLEUSE and REGCLS_MULTI_SEPARATE: to every activation; REGCLS_SUSPENDED: not
// before CoResumeClassObjects. REGCLS_SURROGATE is refused (E_INVALIDARG).
inline constexpr DWORD REGCLS_SINGLEUSE = 0x0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 0x1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 0x2;
inline constexpr DWORD REGCLS_SUSPENDED = 0x4;
inline constexpr DWORD REGCLS_SURROGATE = 0x8;

// Authentication settings of a remote activation; not looked at yet.
struct COAUTHINFO;

struct COSERVERINFO {
  DWORD dwReserved1;
  LPOLESTR pwszName;  // the machine; null, empty or this machine's own name activate locally
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};

struct MULTI_QI {
  const IID* pIID;  // asked for
  IUnknown* pItf;   // out: the interface, with a reference for the caller, or null
  HRESULT hr;       // out: the result for this entry
};

// Offers a class object (normally an IClassFactory) under rclsid. dwClsContext must include
// CLSCTX_LOCAL_SERVER for other processes to reach it (the service is then contacted, and
// started when none runs); CLSCTX_INPROC_SERVER alone keeps it inside the process. The cookie
// for CoRevokeClassObject is never 0. Fails with the service's failure when the service cannot
// be reached, and nothing is registered then.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister);
// Withdraws a registration and releases the class object; E_INVALIDARG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Offers every suspended class object of this process to activations, all at once.
HRESULT CoResumeClassObjects();
// Stops offering this process's class objects to new activations (they stay registered).
HRESULT CoSuspendClassObjects();

// The process's server count: a server object adds one while it lives. When the count returns
// to 0, the process's class objects are suspended at once, so no new activation reaches a
// process that is about to end; an activation already racing with the end is retried by the
// client (docs/activation.md). Both return the new count; a release at 0 stays at 0.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// The class object of rclsid, asked for riid: this process's own registration when the context
// allows an in-process server, else (with CLSCTX_LOCAL_SERVER) the one a running server offers,
// starting the LocalServer32 program of the class when none does. REGDB_E_CLASSNOTREG for a
// class that is neither offered nor registered with a LocalServer32 entry;
// CO_E_SERVER_EXEC_FAILURE when the program cannot be started, ends before it registers its
// class object, or does not register it within the launch timeout (30 s by default). A
// pServerInfo naming another machine gives RPC_S_SERVER_UNAVAILABLE_HR: remote activation is not
// offered yet.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, void** ppv);
// A new object of rclsid asked for riid, made by the class object found as CoGetClassObject
// finds it. An outer object is refused across processes (CLASS_E_NOAGGREGATION).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
// CoCreateInstance on a machine, asking for several interfaces at once. S_OK when every entry
// succeeded, CO_S_NOTALLINTERFACES when some did, E_NOINTERFACE when none did; a failed
// creation sets every entry's hr to the failure and returns it.
HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* punkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults);
