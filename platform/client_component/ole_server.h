// TOleServer: the client-side component through which a program reaches one automation server
// class. A component generated for a coclass (TPartServer in the Vantoro library's client unit,
// contract/Vantoro_TLB_client.h, written by tools/tlbc) derives from it, names its class, default interface and event interface in TServerData, and
// adds the typed default interface, the method wrappers and the event handlers.
//
// Settings and how they read:
//   - ConnectKind reads ckRemote whenever RemoteMachineName is not empty, whatever was stored;
//     otherwise it reads the stored value. SetConnectKind stores only.
//   - AutoConnect reads false whenever ConnectKind reads ckAttachToInterface; otherwise it reads
//     the stored value.
//   - RemoteMachineName is used exactly as stored (never trimmed).
//
// Connect obtains an object for the kind ConnectKind reads at that moment (the running object of
// this machine or a new one, a new one only, the running one only, or a new one on the named
// machine through CoCreateInstanceEx), advises the event sink on the object's connection point
// for the event interface when it has one, and keeps the object's default interface. A second
// Connect while connected does nothing. A failed Connect leaves the component unconnected.
//
// Failures: activation failures raise EOleSysError (the system's text for the code, or
// "OLE error XXXXXXXX"); a running-instance miss names the ProgID and class identifier; an object
// without the default interface raises EIntfCastError "Interface not supported". Failure results
// of the server's methods become EOleException through CheckSafeCallResult.
//
// The event sink (TServerEventDispatch) is a COM object of its own, made with the component. It
// delivers each Invoke to InvokeEvent with the arguments copied in declaration order and always
// answers S_OK, so one client's failing handler never fails another client's change on the
// server. A failure that escapes a handler is shown by the application's error display once the
// event call has returned (queued on the event loop).
//
// Ownership and lifetime: the component belongs to its owner (its window) like any component.
// It holds one reference on its sink; the server holds another while the sink is advised. When
// the component is destroyed, the sink is detached first, then the component disconnects and
// releases its reference. A sink that a server still holds afterwards stays alive, detached, and
// answers every Invoke with S_OK without doing anything; nothing of the component is touched
// after its destruction.
//
// Threads: the component and its sink belong to the apartment's main thread. Events arrive on it
// as messages, also while the thread waits inside an outgoing call of this component; handlers
// may call the component's methods again (nested calls).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/automation/ole_variant.h"
#include "platform/activation/client/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/automation/error_info.h"
#include "platform/com/exception.h"
#include "platform/gui/component.h"

// How Connect obtains the server object. One byte, as it is stored.
enum TConnectKind : uint8_t {
  ckRunningOrNew = 0,
  ckNewInstance = 1,
  ckRunningInstance = 2,
  ckRemote = 3,
  ckAttachToInterface = 4,
};

// The identity of the server class a component stands for, fixed by the generated component.
struct TServerData {
  CLSID ClassID;      // activated
  IID IntfIID;        // the default interface the object is cast to
  IID EventIID;       // the event interface: the connection point looked for, and the sink's
  std::string ProgID; // named in the running-instance message
};

// The activation calls a component makes. The default set is the system's; a test replaces them
// to observe what Connect asks for. CoCreateInstanceEx empty means the system offers none
// ("DCOM not installed"). ComputerName gives this computer's name as remote activation compares
// it (the configured machine name, else the host name), or false when it cannot be read.
struct TOleActivation {
  std::function<HRESULT(REFCLSID, void*, IUnknown**)> GetActiveObject;
  std::function<HRESULT(REFCLSID, IUnknown*, DWORD, REFIID, void**)> CoCreateInstance;
  std::function<HRESULT(REFCLSID, IUnknown*, DWORD, COSERVERINFO*, DWORD, MULTI_QI*)> CoCreateInstanceEx;
  std::function<bool(std::string*)> ComputerName;

  // The calls this process offers, looked up once.
  static const TOleActivation& System();
};

// The message of a failed assertion (DefaultInterface read while not connected).
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char* kDefaultInterfaceIsNull =
    "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' or 'ConnectTo' "
    "before this operation";
inline constexpr const char* kInterfaceNotSupported = "Interface not supported";
inline constexpr const char* kDcomNotInstalled = "DCOM not installed";
inline constexpr const char* kRunningObjectMissing =
    "Unable to retrieve a pointer to a running object registered with OLE for %s/%s";

// The arguments of one event call, in the order of the event's declaration.
using TVariantArray = std::vector<OleVariant>;

class TOleServer;
void CheckSafeCallResult(HRESULT hr);  // described at its definition below

// The event sink of a TOleServer: answers IUnknown, IDispatch and the component's event
// interface, and hands every Invoke to its component while it is attached.
class TServerEventDispatch final : public DispatchObjectBase<IDispatch> {
 public:
  // Made with one reference, held by server, whose server data must be set.
  explicit TServerEventDispatch(TOleServer* server);
  TServerEventDispatch(const TServerEventDispatch&) = delete;
  TServerEventDispatch& operator=(const TServerEventDispatch&) = delete;

  // Clears the back-reference; every later Invoke does nothing and answers S_OK.
  void Detach() { server_ = nullptr; }
  bool Attached() const { return server_ != nullptr; }

  // IDispatch: the defaults of DispatchObjectBase (no type information: GetTypeInfoCount 0,
  // GetTypeInfo and GetIDsOfNames E_NOTIMPL), and Invoke, which copies the positional arguments into declaration order (slot k goes to element
  // count - 1 - k) and calls the component's InvokeEvent. Named-argument identifiers, the
  // interface id, locale and flags are ignored; the result, exception information and argument
  // error are left untouched. Always S_OK.
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  ~TServerEventDispatch() override = default;

  // The event interface, answered with IDispatch.
  void* QueryOther(REFIID riid) override;

  TOleServer* server_;
  // Kept by the sink itself: a detached sink still answers for the event interface.
  const IID eventIID_;
};

class TOleServer : public TComponent {
 public:
  // Creates the sink; makes no connection.
  explicit TOleServer(TComponent* owner, TServerData serverData);
  // Detaches the sink, disconnects and releases the sink.
  ~TOleServer() override;

  bool AutoConnect() const;
  void SetAutoConnect(bool value) { autoConnect_ = value; }
  TConnectKind ConnectKind() const;
  void SetConnectKind(TConnectKind value) { connectKind_ = value; }
  const std::string& RemoteMachineName() const { return remoteMachineName_; }
  void SetRemoteMachineName(std::string value) { remoteMachineName_ = std::move(value); }

  // The owner calls this once its window has finished loading: connects when AutoConnect reads
  // true.
  void Loaded();

  // Obtains the server object and connects to it; nothing when already connected.
  void Connect();
  // Unadvises the sink (failures are ignored and keep the cookie) and releases the default
  // interface; nothing when not connected.
  void Disconnect();
  bool Connected() const { return static_cast<bool>(defaultInterface_); }

  const TServerData& ServerData() const { return serverData_; }
  // The cookie of the advised sink; 0 while none is advised.
  DWORD EventsConnection() const { return eventsConnection_; }
  // The sink; the component keeps its reference (no reference is added).
  TServerEventDispatch* EventDispatch() const { return eventDispatch_; }

  // Replaces the activation calls (tests).
  void SetActivation(TOleActivation activation) { activation_ = std::move(activation); }

  // Called by the sink for each event while it is attached; the arguments are in declaration
  // order and belong to the sink. The default ignores every event.
  virtual void InvokeEvent(DISPID dispId, TVariantArray& params);

 protected:
  // The object for the kind ConnectKind reads (Connect's first step); an empty reference for
  // ckAttachToInterface. Raises the activation failures.
  ComPtr<IUnknown> GetServer();
  // Disconnects, then takes intf (which must be the default interface of the class) as the
  // default interface and advises the sink on it.
  void ConnectToInterface(IUnknown* intf);
  // The default interface as QueryInterface answered it for IntfIID (so it may be used as that
  // interface), or null.
  IUnknown* DefaultInterfaceRaw() const { return defaultInterface_.get(); }
  // Connects when needed; raises EAssertionFailed when still not connected afterwards.
  IUnknown* CheckedDefaultInterface();
  // Runs one early-bound call of a wrapper and raises its failure (CheckSafeCallResult). Error
  // information that an earlier failure left unread must not be taken for this call's
  // description, so it is cleared first. A failure that says the server is gone (ServerGone)
  // first lets go of the server (LetGoOfServer), so that the next call or Connect reaches a new
  // one instead of failing on the dead object until the program is restarted.
  template <class Call>
  void CallServer(Call&& call) {
    SetErrorInfo(0, nullptr);
    const HRESULT hr = call();
    if (FAILED(hr) && ServerGone(hr)) {
      try {
        CheckSafeCallResult(hr);
      } catch (...) {
        LetGoOfServer();
        throw;
      }
    }
    CheckSafeCallResult(hr);
  }

 public:
  // The codes by which a call tells that its object or the process behind it is gone:
  // disconnected, not connected, the server unavailable or the call lost with its connection.
  static bool ServerGone(HRESULT hr);
  // Drops the default interface and the advised sink without calling the server (it is gone),
  // replaces the sink by a fresh one, so that nothing the old server might still hold reaches
  // this component, and runs OnServerLost. Nothing when not connected.
  void LetGoOfServer();
  // Runs after LetGoOfServer has let go of a server that went away.
  std::function<void(TOleServer* sender)> OnServerLost;

 protected:

 private:
  void ConnectEvents(IUnknown* object);
  // Unadvises the sink from the object; true when Unadvise succeeded.
  bool DisconnectEvents(IUnknown* object, DWORD cookie);
  ComPtr<IUnknown> RemoteServer();

  TServerData serverData_;
  TOleActivation activation_;
  TServerEventDispatch* eventDispatch_;
  DWORD eventsConnection_ = 0;
  ComPtr<IUnknown> defaultInterface_;
  bool autoConnect_ = false;
  TConnectKind connectKind_ = ckRunningOrNew;
  std::string remoteMachineName_;
};

// Turns a method's result into an exception, as every wrapper does after its call: a result that
// is not negative is success; a negative one raises EOleException with the code and the source,
// help file and help context of the thread's error information (taken with GetErrorInfo). Its
// message is the description without trailing full stops and blanks, else the system's text for
// the code, else "OLE error XXXXXXXX".
void CheckSafeCallResult(HRESULT hr);
[[noreturn]] void SafeCallError(HRESULT hr);

// Whether two machine names name the same machine: compared without regard to letter case, by the
// same rule the remote layer uses when it is part of the program (ASCII letters otherwise).
bool SameMachineName(std::string_view a, std::string_view b);
