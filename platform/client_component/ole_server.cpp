/*
 * Connects a client component to its COM server, receives the server's events and turns failure
 * codes into exceptions. Connect gets an object from GetServer, advises the sink through
 * ConnectEvents and sets defaultInterface_ last, so a non-null defaultInterface_ marks a finished
 * connection, and the other methods test it for that. eventsConnection_ belongs to the same object
 * and is needed to unadvise the sink. Events come the other way, from the server through the
 * sink's Invoke to InvokeEvent, and may arrive while one of these methods is still waiting on the
 * server.
 */
#include "platform/client_component/ole_server.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>

#include "platform/activation/client/running_object_table.h"
#include "platform/automation/error_info.h"
#include "platform/com/connection_point.h"
#include "platform/gui/application.h"
#include "platform/remote/computer_name.h"

namespace {

constexpr DWORD kLocalContexts = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;
constexpr DWORD kAllContexts = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

TOleActivation MakeSystemActivation() {
  TOleActivation a;
  a.GetActiveObject = [](REFCLSID clsid, void* reserved, IUnknown** out) {
    return ::GetActiveObject(clsid, reserved, out);
  };
  a.CoCreateInstance = [](REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
    return ::CoCreateInstance(clsid, outer, context, iid, out);
  };
  a.CoCreateInstanceEx = [](REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* info, DWORD count,
                            MULTI_QI* results) {
    return ::CoCreateInstanceEx(clsid, outer, context, info, count, results);
  };
  a.ComputerName = [](std::string* name) {
    // The name this machine's remote configuration gives it, so that a simulated machine on a
    // loopback address is told apart from its host exactly as the activation service does.
    Result<std::string> own = remote::ThisComputerName();
    // On false the name stays unset, and RemoteServer then treats the requested machine as a
    // different one.
    if (!own.ok()) return false;
    *name = std::move(own).value();
    return true;
  };
  return a;
}

// A failure of a handler is shown once the event call has returned, so the server's broadcast is
// never held up by a message box and the changing call never sees the failure.
void ShowHandlerFailureLater(std::exception_ptr failure) {
  // Without an application object there is no event loop to queue on, so the failure is shown at
  // once, inside the event call.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    Application.HandleException(failure);
    return;
  }
  // The lambda holds its own exception_ptr, which keeps the exception alive after the catch block
  // that caught it has ended.
  QMetaObject::invokeMethod(app, [failure] { Application.HandleException(failure); }, Qt::QueuedConnection);
}

// A failed activation. When COM started a server that failed its start, the activation's error
// information says how that server ended, its reason and the log of its standard error; that
// account follows the system's text, so the user learns where to look.
[[noreturn]] void ThrowActivationFailure(HRESULT hr) {
  std::string message = OleErrorMessage(hr);
  ComPtr<IErrorInfo> info;
  // GetErrorInfo also removes the information from the thread, so it can be read only once. The
  // callers clear it just before activating, so that an older failure's text is not taken for this
  // one's. Having none is reported as S_FALSE, also a success code, hence the comparison with
  // S_OK.
  if (hr == CO_E_SERVER_EXEC_FAILURE && GetErrorInfo(0, info.put()) == S_OK && info) {
    const std::string account = TrimTrailingStopsAndBlanks(ReadErrorInfo(info.get()).description);
    if (!account.empty()) message += ". " + account;
  }
  throw EOleSysError(message, hr);
}

}  // namespace

const TOleActivation& TOleActivation::System() {
  // Built on the first call and then shared. Each component copies the set, so SetActivation on
  // one component does not affect another.
  static const TOleActivation system = MakeSystemActivation();
  return system;
}

bool SameMachineName(std::string_view a, std::string_view b) {
  return remote::SameComputerName(a, b);
}

// --- TServerEventDispatch ---------------------------------------------------------------------

TServerEventDispatch::TServerEventDispatch(TOleServer* server)
    : server_(server), eventIID_(server->ServerData().EventIID) {}

void* TServerEventDispatch::QueryOther(REFIID riid) {
  // A server may ask the sink for the event interface itself when it is advised. Its calls arrive
  // through Invoke, so the IDispatch pointer serves for both.
  if (riid == eventIID_) return static_cast<IDispatch*>(this);
  return DispatchObjectBase<IDispatch>::QueryOther(riid);
}

HRESULT TServerEventDispatch::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams, VARIANT*,
                                     EXCEPINFO*, UINT*) {
  // A handler may free the component, and with it the component's reference to this sink.
  ComPtr<TServerEventDispatch> self(this);
  if (!server_) return S_OK;
  try {
    TVariantArray params;
    if (pDispParams && pDispParams->rgvarg) {
      const UINT count = pDispParams->cArgs;
      params.resize(count);
      // COM passes arguments last first: of three, rgvarg[0] goes to params[2] and rgvarg[2] to
      // params[0]. If one cannot be copied the whole event is dropped, so a handler never sees a
      // partly filled list.
      for (UINT k = 0; k < count; ++k) {
        // A copy that owns its value: a by-reference argument is read through once, here.
        if (FAILED(VariantCopyInd(params[count - 1 - k].RawPtr(), &pDispParams->rgvarg[k]))) return S_OK;
      }
    }
    // The handler may destroy the component during this call, so server_ must not be used after
    // it.
    server_->InvokeEvent(dispIdMember, params);
  } catch (...) {
    // An exception must not cross the COM boundary into the server, so it is caught here whatever
    // its type.
    ShowHandlerFailureLater(std::current_exception());
  }
  return S_OK;
}

// --- TOleServer -------------------------------------------------------------------------------

TOleServer::TOleServer(TComponent* owner, TServerData serverData)
    : TComponent(owner),
      serverData_(std::move(serverData)),
      activation_(TOleActivation::System()),
      eventDispatch_(new TServerEventDispatch(this)) {}

TOleServer::~TOleServer() {
  // Detached before disconnecting: an event delivered while Unadvise waits must not reach a
  // component that is half destroyed.
  eventDispatch_->Detach();
  Disconnect();
  eventDispatch_->Release();
}

bool TOleServer::AutoConnect() const { return ConnectKind() == ckAttachToInterface ? false : autoConnect_; }

TConnectKind TOleServer::ConnectKind() const { return remoteMachineName_.empty() ? connectKind_ : ckRemote; }

void TOleServer::Loaded() {
  if (AutoConnect()) Connect();
}

void TOleServer::InvokeEvent(DISPID, TVariantArray&) {}

void TOleServer::Connect() {
  if (defaultInterface_) return;
  ComPtr<IUnknown> object = GetServer();
  ConnectEvents(object.get());
  // Reached without an object for ckAttachToInterface: Connect then returns quietly and the
  // component stays unconnected.
  if (!object) return;
  // Typed as IUnknown but filled with the pointer for IntfIID, which DefaultInterfaceRaw hands out
  // for use as that interface. Storing the object's plain IUnknown instead would break such use.
  ComPtr<IUnknown> intf;
  const HRESULT hr = object->QueryInterface(serverData_.IntfIID, intf.put_void());
  if (FAILED(hr) || !intf) {
    // An object this component does not hold must not keep calling its sink.
    if (eventsConnection_ != 0 && DisconnectEvents(object.get(), eventsConnection_)) eventsConnection_ = 0;
    throw EIntfCastError(kInterfaceNotSupported);
  }
  defaultInterface_ = std::move(intf);
}

void TOleServer::ConnectToInterface(IUnknown* intf) {
  // Must come first: ConnectEvents resets the cookie, and without it the sink could no longer be
  // unadvised from the previous server.
  Disconnect();
  defaultInterface_ = ComPtr<IUnknown>(intf);
  ConnectEvents(intf);
}

void TOleServer::Disconnect() {
  if (!defaultInterface_) return;
  // Unadvise is reached through the object, so it has to happen before the reference is dropped.
  if (eventsConnection_ != 0 && DisconnectEvents(defaultInterface_.get(), eventsConnection_)) eventsConnection_ = 0;
  defaultInterface_ = nullptr;
}

bool TOleServer::ServerGone(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR ||
         hr == RPC_S_CALL_FAILED_HR;
}

void TOleServer::LetGoOfServer() {
  if (!defaultInterface_) return;
  eventsConnection_ = 0;
  defaultInterface_ = nullptr;
  eventDispatch_->Detach();
  eventDispatch_->Release();
  eventDispatch_ = new TServerEventDispatch(this);
  if (OnServerLost) {
    // The handler runs from a copy because it may replace OnServerLost or free the component while
    // it runs. The fresh sink is already in place, so the handler may also call Connect.
    const auto handler = OnServerLost;
    handler(this);
  }
}

IUnknown* TOleServer::CheckedDefaultInterface() {
  if (!defaultInterface_) Connect();
  // Reached only for ckAttachToInterface, where Connect has nothing to obtain; with the other
  // kinds Connect either succeeds or throws its own error.
  if (!defaultInterface_) throw EAssertionFailed(kDefaultInterfaceIsNull);
  return defaultInterface_.get();
}

void TOleServer::ConnectEvents(IUnknown* object) {
  // Reset first, so that every early return below leaves 0. A server without the event interface
  // is still a usable connection, just one without events.
  eventsConnection_ = 0;
  if (!object) return;
  ComPtr<IConnectionPointContainer> container;
  if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, container.put_void())) || !container) return;
  ComPtr<IConnectionPoint> point;
  if (FAILED(container->FindConnectionPoint(serverData_.EventIID, point.put())) || !point) return;
  DWORD cookie = 0;
  // Events may arrive as soon as Advise is under way, which in Connect is before defaultInterface_
  // is set.
  if (SUCCEEDED(point->Advise(static_cast<IUnknown*>(static_cast<IDispatch*>(eventDispatch_)), &cookie)))
    eventsConnection_ = cookie;
}

// The connection point is not kept after advising, so it is looked up again on the same object;
// the cookie means something only there.
bool TOleServer::DisconnectEvents(IUnknown* object, DWORD cookie) {
  ComPtr<IConnectionPointContainer> container;
  if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, container.put_void())) || !container) return false;
  ComPtr<IConnectionPoint> point;
  if (FAILED(container->FindConnectionPoint(serverData_.EventIID, point.put())) || !point) return false;
  return SUCCEEDED(point->Unadvise(cookie));
}

ComPtr<IUnknown> TOleServer::GetServer() {
  ComPtr<IUnknown> object;
  switch (ConnectKind()) {
    case ckRunningOrNew:
      // Any failure to find a running object, not just its absence, leads on to creating a new
      // one.
      if (SUCCEEDED(activation_.GetActiveObject(serverData_.ClassID, nullptr, object.put())) && object) return object;
      [[fallthrough]];
    case ckNewInstance: {
      object = nullptr;
      SetErrorInfo(0, nullptr);
      const HRESULT hr =
          activation_.CoCreateInstance(serverData_.ClassID, nullptr, kLocalContexts, IID_IUnknown, object.put_void());
      if (FAILED(hr)) ThrowActivationFailure(hr);
      // A success code without an object is turned into a failure, so callers never receive null
      // from this route.
      if (!object) throw EOleSysError(OleErrorMessage(E_NOINTERFACE), E_NOINTERFACE);
      return object;
    }
    case ckRunningInstance: {
      const HRESULT hr = activation_.GetActiveObject(serverData_.ClassID, nullptr, object.put());
      if (FAILED(hr) || !object) {
        const HRESULT code = FAILED(hr) ? hr : E_NOINTERFACE;
        const std::string classId = GuidToString(serverData_.ClassID);
        std::string message = kRunningObjectMissing;
        // Each replace fills the first %s still left, so the order matters: ProgID first, then the
        // class identifier.
        message.replace(message.find("%s"), 2, serverData_.ProgID);
        message.replace(message.find("%s"), 2, classId);
        throw EOleSysError(message, code);
      }
      return object;
    }
    case ckRemote:
      return RemoteServer();
    case ckAttachToInterface:
      return nullptr;
  }
  return nullptr;
}

ComPtr<IUnknown> TOleServer::RemoteServer() {
  if (!activation_.CoCreateInstanceEx) throw Exception(kDcomNotInstalled);
  // pwszName points to writable text, so the name is held in a local string that outlives the
  // activation call.
  std::u16string machine = AnsiToWide(remoteMachineName_);
  COSERVERINFO serverInfo{};
  serverInfo.pwszName = machine.data();
  MULTI_QI entry{};
  entry.pIID = &IID_IUnknown;

  DWORD context = kAllContexts;
  // The name can be empty when ckRemote itself was stored; all contexts then stay allowed. With
  // this computer called PC1, the name pc1 also allows all contexts, while PC2, or a failure to
  // read the computer's own name, allows only a remote server.
  if (!remoteMachineName_.empty()) {
    std::string computer;
    const bool known = activation_.ComputerName && activation_.ComputerName(&computer);
    context = known && SameMachineName(computer, remoteMachineName_) ? kAllContexts : CLSCTX_REMOTE_SERVER;
  }

  SetErrorInfo(0, nullptr);
  const HRESULT hr = activation_.CoCreateInstanceEx(serverData_.ClassID, nullptr, context, &serverInfo, 1, &entry);
  // Takes over the returned reference before the results are checked, so that a throw below still
  // releases it.
  ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(entry.pItf);
  if (FAILED(hr)) ThrowActivationFailure(hr);
  // The call can succeed as a whole while the single interface asked for failed, so that entry's
  // own result is checked too.
  if (FAILED(entry.hr)) ThrowActivationFailure(entry.hr);
  if (!object) throw EOleSysError(OleErrorMessage(E_NOINTERFACE), E_NOINTERFACE);
  return object;
}

// --- Failure results --------------------------------------------------------------------------

void CheckSafeCallResult(HRESULT hr) {
  if (FAILED(hr)) SafeCallError(hr);
}

void SafeCallError(HRESULT hr) {
  ErrorInfoFields fields;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK && info) fields = ReadErrorInfo(info.get());
  // Trimming comes before the empty test, so a description of only blanks or full stops also falls
  // back to the system's text. "Part is locked. " becomes "Part is locked".
  std::string message = TrimTrailingStopsAndBlanks(fields.description);
  if (message.empty()) message = OleErrorMessage(hr);
  throw EOleException(std::move(message), hr, std::move(fields.source), std::move(fields.helpFile),
                      static_cast<int>(fields.helpContext));
}
