/*
 * Keeps one session with the activation service for the current apartment and builds it again from
 * the process's local tables whenever it is lost. Requests obtain the session through Connect,
 * which attaches and then replays those tables. Late answers arrive at OnComplete and a lost
 * connection at HandleLoss; both wake the Find that waits in pending_. Changes are queued and go
 * out from a timer or ahead of the next request, so a queue may be dropped on a loss: the next
 * replay carries the current state. No lock guards this state, so other threads only post to the
 * event loop, and deferred callbacks check alive_, and where needed the generation, before acting.
 */
#include "platform/activation/client/service_link.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>

#include "platform/activation/client/activation.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/process_agent.h"
#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/client/service_starter.h"
#include "platform/activation/protocol/runtime_files.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/wait_loop.h"

namespace activation::client {

namespace {

// Added to the wait the service announces for a pending request, for the completion's way back.
constexpr int kPendingMarginMs = 5000;
// Counts failed timer rounds in a row. The twelfth failure ends the series, and WatchForService
// takes over.
constexpr int kMaxReconnectAttempts = 12;
constexpr size_t kMaxReferenceFile = 64 * 1024;
// Notices wait this long, so that those of a process that is about to end (its last object's
// revocation, its suspension) never run a call in its last moments: it ends first, and its
// session goes with it. Requests send what is waiting before they ask anything.
constexpr int kNoticeDelayMs = 100;

// A missing file and a line that is no reference both give RPC_S_SERVER_UNAVAILABLE_HR, which
// IsPeerGone accepts; that is how IsClassServed tells "no service" from a real error. A failed
// unmarshal keeps its own code.
Result<ComPtr<IDispatch>> OpenActivator() {
  Result<protocol::RuntimeFiles> files = protocol::ServiceRuntimeFiles();
  if (!files) return files.error();
  Result<std::optional<std::string>> text = protocol::ReadSmallFile(files.value().reference, kMaxReferenceFile);
  if (!text) return text.error();
  if (!text.value()) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "no activation service is running");
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string line = text.value()->substr(0, text.value()->find('\n'));
  std::vector<uint8_t> bytes;
  if (!MarshalledReferenceFromText(line, &bytes))
    return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, files.value().reference + " holds no object reference");
  ComPtr<IDispatch> activator;
  HRESULT hr = CoUnmarshalInterface(bytes, IID_IDispatch, activator.put_void());
  if (FAILED(hr)) return MakeError(hr, "the activation service named in " + files.value().reference + " does not answer");
  return activator;
}

// The id, agent and cookie are required, and the first that cannot be read fails the whole offer.
// Only the gate may be absent, and it then becomes an empty vector.
Result<FoundOffer> ReadFound(const VARIANT& found) {
  Result<int32_t> id = protocol::ResultInt(found, protocol::kFoundId);
  if (!id) return id.error();
  Result<std::vector<uint8_t>> agentRef = protocol::ResultBytes(found, protocol::kFoundAgent);
  if (!agentRef) return agentRef.error();
  Result<int32_t> cookie = protocol::ResultInt(found, protocol::kFoundCookie);
  if (!cookie) return cookie.error();
  // Missing from a running object's entry and from a service that does not send it.
  Result<std::vector<uint8_t>> gate = protocol::ResultBytes(found, protocol::kFoundClassObject);
  return FoundOffer{id.value(), std::move(agentRef).value(), cookie.value(),
                    gate ? std::move(gate).value() : std::vector<uint8_t>()};
}

// Whether a proxy's connection still stands (an object of this process always does).
bool ProxyOpen(IUnknown* p) {
  ComPtr<IUnknown> manager;
  if (FAILED(p->QueryInterface(rpc::IID_IRpcProxyManager, manager.put_void())) || !manager) return true;
  // The cast relies on IID_IRpcProxyManager being answered by a rpc::ProxyManager and by nothing
  // else.
  auto* proxy = static_cast<rpc::ProxyManager*>(manager.get());
  return !proxy->disconnected() && proxy->connection() && proxy->connection()->IsOpen();
}

}  // namespace

HRESULT SendClassRegistration(IDispatch* session, const CLSID& clsid, DWORD cookie, DWORD flags, bool suspended,
                              const std::vector<uint8_t>& gate) {
  auto send = [&](bool withGate) {
    protocol::DispCall call;
    // The cookie travels as a signed 32-bit number with the same bits, so 0x80000001 goes out as a
    // negative value.
    call.Guid(clsid).Int(static_cast<int32_t>(cookie)).Int(static_cast<int32_t>(flags)).Int(suspended ? 1 : 0);
    if (withGate) call.Bytes(gate);
    return call.Invoke(session, protocol::Session::kRegisterClassObject);
  };
  if (gate.empty()) return send(false);
  HRESULT hr = send(true);
  // Only a wrong argument count leads to the second call. Every other result is final, including
  // the codes by which Replay notices that the service has gone.
  if (hr != DISP_E_BADPARAMCOUNT) return hr;
  (void)protocol::TakeErrorDescription();
  return send(false);
}

// Connect, Replay, CallSession, IsClassServed and Find all steer by this list. A code added here
// makes them try another session, makes Replay stop early, and lets IsClassServed answer false
// when connecting fails with it.
bool IsPeerGone(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR || hr == RPC_S_CALL_FAILED_HR ||
         hr == CO_E_OBJNOTCONNECTED || hr == CO_E_SERVER_STOPPING;
}

ServiceLink& ServiceLink::Instance() {
  // Never destroyed: its proxies must not be released by static destructors after the apartment
  // has gone.
  static ServiceLink* link = new ServiceLink();
  return *link;
}

// Proxies belong to the apartment they were made in, so a different exporter, or none, drops
// everything held. exporter_ is stored after Reset because Reset clears it.
void ServiceLink::CheckApartment() {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (exporter == exporter_) return;
  Reset();
  exporter_ = exporter;
}

// session_ can be non-null and already closed in the time between the break of the connection and
// HandleLoss, so a null test alone is not enough. An object that offers no proxy manager counts as
// open.
bool ServiceLink::SessionOpen() const {
  if (!session_) return false;
  ComPtr<IUnknown> manager;
  if (FAILED(session_->QueryInterface(rpc::IID_IRpcProxyManager, manager.put_void())) || !manager) return true;
  auto* proxy = static_cast<rpc::ProxyManager*>(manager.get());
  return !proxy->disconnected() && proxy->connection() && proxy->connection()->IsOpen();
}

bool ServiceLink::connected() {
  CheckApartment();
  return exporter_ && SessionOpen();
}

Result<ComPtr<IDispatch>> ServiceLink::Session() {
  CheckApartment();
  if (!exporter_) return MakeError(CO_E_NOTINITIALIZED, "the activation service is reached from the apartment only");
  if (SessionOpen()) return session_;
  // The closed session goes first, so that a failed Connect leaves session_ null and not a dead
  // proxy.
  session_ = nullptr;
  return Connect(StartPolicy::kStartWhenNeeded);
}

// Makes up to three rounds but starts the service at most once. With no reference file, round one
// fails to open and starts the service, round two attaches, and round three is used only if the
// service went away during the replay of round two.
Result<ComPtr<IDispatch>> ServiceLink::Connect(StartPolicy policy) {
  // A Connect entered while another is still on the stack is refused. IsPeerGone does not list
  // this code, so callers report it and do not retry. The Done guard clears the flag on each way
  // out.
  if (connecting_) return MakeError(RPC_E_CALL_REJECTED, "the activation service is being connected");
  connecting_ = true;
  struct Done {
    bool* flag;
    ~Done() { *flag = false; }
  } done{&connecting_};

  Error last = MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "no activation service is running");
  bool started = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<ComPtr<IDispatch>> activator = OpenActivator();
    if (!activator) {
      last = activator.error();
      // StartService returns after the launched program has exited with status 0, so the next
      // round reads the reference without a delay. If that fails too, starting again is not tried.
      if (policy == StartPolicy::kNeverStart || started) break;
      Result<void> start = StartService();
      if (!start) return start.error();
      started = true;
      continue;
    }
    // The agent is kept until Reset and offered again on each attach. Its handlers hold their own
    // copy of alive_, which they test before they touch this object.
    if (!agent_) {
      std::shared_ptr<bool> alive = alive_;
      ProcessAgent::Handlers handlers;
      handlers.complete = [this, alive](int32_t request, HRESULT result, const VARIANT& found, const std::string& text) {
        if (*alive) OnComplete(request, result, found, text);
      };
      handlers.serviceEnding = [this, alive] {
        if (*alive) OnServiceEnding();
      };
      agent_ = ComPtr<IDispatch>::Attach(new ProcessAgent(std::move(handlers)));
    }
    // Each attach gets its own number, so the end of an older lifeline can be told apart. Once
    // attach 4 has set sessionGeneration_ to 4, the late end of lifeline 3 is ignored.
    uint64_t generation = ++generation_;
    std::shared_ptr<bool> alive = alive_;
    ComPtr<IUnknown> lifeline = ComPtr<IUnknown>::Attach(new Lifeline([this, alive, generation] {
      if (*alive) OnLifelineGone(generation);
    }));
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = protocol::DispCall()
                     .Object(agent_.get(), VT_DISPATCH)
                     .Object(lifeline.get())
                     .Int(static_cast<int32_t>(::getpid()))
                     .Invoke(activator.value().get(), protocol::Activator::kAttach, &result);
    // This process must not keep the lifeline alive itself: its release by the other side is what
    // reports the loss of the connection.
    lifeline = nullptr;
    activator.value() = nullptr;
    if (FAILED(hr)) {
      last = MakeError(hr, "the activation service refused to attach: " + protocol::TakeErrorDescription());
      VariantClear(&result);
      // The reference may be that of a service that has ended since. This is treated like a
      // missing service: start one, then read the reference again.
      if (IsPeerGone(hr) && policy == StartPolicy::kStartWhenNeeded && !started) {
        Result<void> start = StartService();
        if (!start) return start.error();
        started = true;
        continue;
      }
      break;
    }
    if (result.vt != VT_DISPATCH || !result.pdispVal) {
      VariantClear(&result);
      last = MakeError(RPC_E_INVALID_DATA, "the activation service gave no session");
      break;
    }
    // Attach takes over the reference held in result, so this path must not clear the variant.
    ComPtr<IDispatch> session = ComPtr<IDispatch>::Attach(result.pdispVal);
    // The session is stored before the replay so that a change made meanwhile is queued by Notify
    // and a loss matches sessionGeneration_. The local copy keeps the proxy alive if session_ is
    // cleared during those calls.
    session_ = session;
    sessionGeneration_ = generation;
    serviceEnding_ = false;
    Result<void> replayed = Replay(session.get());
    if (!replayed) {
      session_ = nullptr;
      last = replayed.error();
      if (IsPeerGone(last.code)) continue;
      break;
    }
    reconnectAttempt_ = 0;
    return session;
  }
  return last;
}

// Sends the class objects, then the running objects, and kReady last, after everything it has to
// announce. Only a code from IsPeerGone stops it; an entry refused for another reason is passed
// over and the rest still go.
Result<void> ServiceLink::Replay(IDispatch* session) {
  bool stopping = LocalClassObjects::Instance().stopping();
  for (const LocalClassObject& c : LocalClassObjects::Instance().Snapshot()) {
    // Class objects without CLSCTX_LOCAL_SERVER are not announced. HasRegistrations applies the
    // same test, and the two must stay in step.
    if (!(c.context & CLSCTX_LOCAL_SERVER)) continue;
    // A class object already handed out, or any in a process that is stopping, is announced as
    // suspended even when its own flag is not set.
    HRESULT hr = SendClassRegistration(session, c.clsid, c.cookie, c.flags, c.suspended || c.handedOut || stopping,
                                       c.gateReference);
    if (IsPeerGone(hr)) return MakeError(hr, "the activation service went away while it was told the class objects");
  }
  // The loop runs over a copy, so the table may change during the calls. It reads only clsid and
  // cookie: the object pointer of a weak entry has no reference behind it.
  for (const LocalRunningObject& r : LocalRunningObjects::Instance().Snapshot()) {
    HRESULT hr = protocol::DispCall().Guid(r.clsid).Int(static_cast<int32_t>(r.cookie)).Invoke(session, protocol::Session::kRegisterActiveObject);
    if (IsPeerGone(hr)) return MakeError(hr, "the activation service went away while it was told the running objects");
  }
  HRESULT hr = protocol::DispCall().Invoke(session, protocol::Session::kReady);
  if (IsPeerGone(hr)) return MakeError(hr, "the activation service went away while it was told the registrations");
  return {};
}

// The call may run twice, the second time on a new session, so it must be repeatable and must not
// keep the session pointer it was given.
HRESULT ServiceLink::CallSession(const std::function<HRESULT(IDispatch* session)>& call, bool flushNotices) {
  if (flushNotices) FlushNotices();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<ComPtr<IDispatch>> session = Session();
    if (!session) return protocol::Fail(session.error());
    HRESULT hr = call(session.value().get());
    if (!IsPeerGone(hr) || attempt == 1) return hr;
    // The service went away just now: a new connection replays the process's state.
    session_ = nullptr;
  }
  // Not reached: the second round returns in every case.
  return E_UNEXPECTED;
}

// The notice runs later, so it must own whatever it uses. A session that is closed but not yet
// cleared still accepts notices here; FlushNotices drops them.
void ServiceLink::Notify(std::function<void(IDispatch* session)> notice) {
  if (!session_) return;
  notices_.push_back(std::move(notice));
  ScheduleNotices();
}

void ServiceLink::QueueRevocation(DWORD cookie) {
  if (!session_) return;
  revocations_.push_back(static_cast<int32_t>(cookie));
  ScheduleNotices();
}

// Off the apartment's thread only the cookie is carried over, and the link itself is not touched.
// The thread is checked again when the event runs, because the apartment may have ended by then.
// Without a QCoreApplication the revocation is dropped.
void ServiceLink::NotifyRevokedFromAnyThread(DWORD cookie) {
  if (CoIsApartmentThread()) {
    Instance().QueueRevocation(cookie);
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [cookie] {
        if (CoIsApartmentThread()) Instance().QueueRevocation(cookie);
      },
      Qt::QueuedConnection);
}

void ServiceLink::SendRevocations(IDispatch* session) {
  // Bounded per call; what is left goes in the next.
  constexpr size_t kMaxPerCall = 4096;
  while (!revocations_.empty()) {
    // With 5000 cookies waiting, the first call takes 4096 and the second 904.
    size_t n = std::min(revocations_.size(), kMaxPerCall);
    std::vector<int32_t> batch(revocations_.begin(), revocations_.begin() + static_cast<std::ptrdiff_t>(n));
    // The batch leaves the queue before the call, so a flush that runs during the call does not
    // send it twice, and cookies added meanwhile are picked up by the loop.
    revocations_.erase(revocations_.begin(), revocations_.begin() + static_cast<std::ptrdiff_t>(n));
    HRESULT hr = protocol::DispCall().Ints(batch).Invoke(session, protocol::Session::kRevokeActiveObjects);
    // Any other failure ends the batch without a repeat. If the service has gone, the next replay
    // names only the objects still registered.
    if (hr != DISP_E_MEMBERNOTFOUND) continue;
    // A service that knows only the single revocation.
    (void)protocol::TakeErrorDescription();
    for (int32_t cookie : batch)
      (void)protocol::DispCall().Int(cookie).Invoke(session, protocol::Session::kRevokeActiveObject);
  }
}

// One timer serves all that is queued until it fires, and later notices do not push it back: one
// queued at 0 ms and one at 90 ms both go at 100 ms.
void ServiceLink::ScheduleNotices() {
  if (noticesScheduled_) return;
  noticesScheduled_ = true;
  std::shared_ptr<bool> alive = alive_;
  QTimer::singleShot(kNoticeDelayMs, [this, alive] {
    if (*alive) FlushNotices();
  });
}

// Works like NotifyRevokedFromAnyThread, but moves the whole closure into the event. What it
// captures must therefore stay valid until the apartment's thread runs it.
void ServiceLink::NotifyFromAnyThread(std::function<void(IDispatch* session)> notice) {
  if (CoIsApartmentThread()) {
    Instance().Notify(std::move(notice));
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [notice = std::move(notice)]() mutable {
        if (CoIsApartmentThread()) Instance().Notify(std::move(notice));
      },
      Qt::QueuedConnection);
}

// Sends the revocations, then the notices in the order they were queued. The session is tested
// again before each notice, because the one before may have lost it; what remains is then dropped.
void ServiceLink::FlushNotices() {
  noticesScheduled_ = false;
  // The running objects' table is the service's alone: its revocations need no order with the
  // class-object notices below.
  if (!revocations_.empty()) {
    if (!SessionOpen()) {
      revocations_.clear();
    } else {
      ComPtr<IDispatch> session = session_;
      SendRevocations(session.get());
    }
  }
  while (!notices_.empty()) {
    if (!SessionOpen()) {
      notices_.clear();
      return;
    }
    // The notice is moved out and erased before it runs. Its call may lead to another flush or
    // clear the queue, which would destroy a function still executing inside the vector.
    std::function<void(IDispatch*)> notice = std::move(notices_.front());
    notices_.erase(notices_.begin());
    // A local reference keeps the proxy alive if session_ is cleared during the call.
    ComPtr<IDispatch> session = session_;
    notice(session.get());
  }
}

Result<bool> ServiceLink::IsClassServed(const CLSID& clsid) {
  CheckApartment();
  if (!exporter_) return MakeError(CO_E_NOTINITIALIZED, "the activation service is reached from the apartment only");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // This process's own revocations and suspensions first, so the answer reflects them.
    FlushNotices();
    if (!SessionOpen()) {
      session_ = nullptr;
      Result<ComPtr<IDispatch>> session = Connect(StartPolicy::kNeverStart);
      if (!session) {
        // No service to reach means that the class is not served. Other failures, such as a
        // Connect already in progress, are reported as errors.
        if (IsPeerGone(session.code())) return false;
        return session.error();
      }
    }
    ComPtr<IDispatch> session = session_;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = protocol::DispCall().Guid(clsid).Invoke(session.get(), protocol::Session::kIsClassServed, &result);
    // Read before the variant is cleared, and used only if the call succeeded.
    bool served = result.vt == VT_I4 && result.lVal != 0;
    VariantClear(&result);
    if (SUCCEEDED(hr)) return served;
    std::string description = protocol::TakeErrorDescription();
    if (!IsPeerGone(hr)) return MakeError(hr, "the activation service could not say whether the class is served: " + description);
    // The service went away just now; a new one may have taken over.
    session_ = nullptr;
  }
  return false;
}

// S_OK carries the offer at once, and S_FALSE means that OnComplete will deliver it. A service
// lost in the first round leads to one more, with a new session and a new request number.
Result<FoundOffer> ServiceLink::Find(DISPID member, const CLSID& clsid, const std::vector<int32_t>& excluded) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    FlushNotices();
    Result<ComPtr<IDispatch>> session = Session();
    if (!session) return session.error();
    int32_t request = nextRequest_++;
    if (nextRequest_ <= 0) nextRequest_ = 1;
    rpc::CallWait wait;
    Pending pending;
    pending.wait = &wait;
    // Entered before the call, because the completion may arrive while the call is still running.
    // The entry points into this stack frame, so each return or continue below erases it first.
    pending_[request] = &pending;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = protocol::DispCall().Guid(clsid).Int(request).Ints(excluded).Invoke(session.value().get(), member, &result);
    if (hr == S_OK) {
      pending_.erase(request);
      Result<FoundOffer> found = ReadFound(result);
      VariantClear(&result);
      return found;
    }
    if (hr == S_FALSE) {
      // An announced 20000 ms gives a wait of 25000 ms. Without a positive VT_I4 only the margin
      // of 5000 ms remains.
      int waitMs = (result.vt == VT_I4 && result.lVal > 0 ? result.lVal : 0) + kPendingMarginMs;
      VariantClear(&result);
      // The answer or the loss may already have come during the call, and then there is nothing to
      // wait for.
      if (!pending.done && !pending.lost) wait.Run(waitMs);
      pending_.erase(request);
      // Tested before lost, so that an answer which arrived ahead of the loss still counts.
      if (pending.done) {
        if (FAILED(pending.result)) return MakeError(pending.result, pending.description);
        return pending.found;
      }
      if (pending.lost) continue;
      return MakeError(CO_E_SERVER_EXEC_FAILURE,
                       "the activation service did not finish the request within " + std::to_string(waitMs) + " ms");
    }
    pending_.erase(request);
    VariantClear(&result);
    std::string description = protocol::TakeErrorDescription();
    if (IsPeerGone(hr) && attempt == 0) {
      session_ = nullptr;
      continue;
    }
    return MakeError(hr, description);
  }
  return MakeError(CO_E_SERVER_EXEC_FAILURE, "the activation service went away twice during one request");
}

// A request that has timed out is no longer in pending_, and its late completion is ignored. The
// result is copied into the waiting frame before Wake lets Find go on.
void ServiceLink::OnComplete(int32_t request, HRESULT result, const VARIANT& found, const std::string& description) {
  auto it = pending_.find(request);
  if (it == pending_.end()) return;
  Pending* p = it->second;
  p->done = true;
  p->result = result;
  p->description = description;
  if (SUCCEEDED(result)) {
    Result<FoundOffer> offer = ReadFound(found);
    if (offer) {
      p->found = std::move(offer).value();
    } else {
      // An offer that cannot be read turns success into failure, so Find returns found only when
      // it was filled.
      p->result = offer.code();
      p->description = offer.error().message;
    }
  }
  p->wait->Wake();
}

// Only sets the flag. HandleLoss reads it when the connection ends, and the next attach clears it.
void ServiceLink::OnServiceEnding() { serviceEnding_ = true; }

void ServiceLink::OnLifelineGone(uint64_t generation) {
  if (generation != sessionGeneration_) return;
  // This runs inside the RPC layer's release of the connection's references: the rest follows
  // from the event loop.
  std::shared_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive, generation] {
    // The generation is compared again because a request may have attached anew before this event
    // runs, and that session must not be dropped.
    if (*alive && generation == sessionGeneration_) HandleLoss();
  });
}

// Clears the session and the queues before it wakes the waiting requests, so that each Find
// continues with a new session. Generation 0 matches no lifeline, as the numbers start at 1.
void ServiceLink::HandleLoss() {
  session_ = nullptr;
  sessionGeneration_ = 0;
  notices_.clear();
  revocations_.clear();
  for (auto& [request, p] : pending_) {
    p->lost = true;
    p->wait->Wake();
  }
  if (!HasRegistrations()) return;
  if (serviceEnding_) {
    WatchForService();
  } else {
    reconnectAttempt_ = 0;
    ScheduleReconnect();
  }
}

bool ServiceLink::HasRegistrations() const {
  for (const LocalClassObject& c : LocalClassObjects::Instance().Snapshot())
    if (c.context & CLSCTX_LOCAL_SERVER) return true;
  return !LocalRunningObjects::Instance().Snapshot().empty();
}

void ServiceLink::ScheduleReconnect() {
  if (!reconnectTimer_) {
    reconnectTimer_ = std::make_unique<QTimer>();
    reconnectTimer_->setSingleShot(true);
    QObject::connect(reconnectTimer_.get(), &QTimer::timeout, [this] {
      CheckApartment();
      // A request may have connected while the timer ran, or the last registration may have gone.
      if (!exporter_ || SessionOpen() || !HasRegistrations()) return;
      Result<ComPtr<IDispatch>> session = Connect(StartPolicy::kStartWhenNeeded);
      if (session) return;
      if (++reconnectAttempt_ < kMaxReconnectAttempts)
        ScheduleReconnect();
      else
        WatchForService();
    });
  }
  // The first try runs at once. The next come after 100, 200, 400, 800, 1600 and 3200 ms, then
  // every 5000 ms, as 50 << 7 would be 6400. The shift is capped at 7.
  int delay = std::min(50 << std::min(reconnectAttempt_, 7), 5000);
  reconnectTimer_->start(reconnectAttempt_ == 0 ? 0 : delay);
}

// Watches the directory, since the reference file need not exist yet. The watcher stays until
// Reset, and its handler does nothing while a session is open.
void ServiceLink::WatchForService() {
  if (watcher_) return;
  Result<protocol::RuntimeFiles> files = protocol::ServiceRuntimeFiles();
  if (!files) return;
  watcher_ = std::make_unique<QFileSystemWatcher>();
  watcher_->addPath(QString::fromStdString(files.value().directory));
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, [this] {
    CheckApartment();
    if (!exporter_ || SessionOpen() || !HasRegistrations()) return;
    Result<protocol::RuntimeFiles> files = protocol::ServiceRuntimeFiles();
    // The change may concern another file. kNeverStart keeps this path from starting a service
    // that was stopped on purpose.
    if (!files || ::access(files.value().reference.c_str(), F_OK) != 0) return;
    (void)Connect(StartPolicy::kNeverStart);
  });
}

ComPtr<IClassFactory> ServiceLink::ClassObjectGate(const std::vector<uint8_t>& reference, HRESULT* failure) {
  *failure = S_OK;
  CheckApartment();
  auto it = gates_.find(reference);
  if (it != gates_.end()) {
    if (ProxyOpen(it->second.get())) return it->second;
    gates_.erase(it);
  }
  // Gates of servers that have ended go when the next one is kept.
  std::erase_if(gates_, [](const auto& entry) { return !ProxyOpen(entry.second.get()); });
  // recentGates_ names gates by their key in gates_, so entries whose gate was just removed go as
  // well.
  std::erase_if(recentGates_, [&](const auto& entry) { return !gates_.count(entry.second); });
  ComPtr<IClassFactory> gate;
  HRESULT hr = CoUnmarshalInterface(reference, IClassFactory::iid, gate.put_void());
  if (FAILED(hr) || !gate) {
    *failure = FAILED(hr) ? hr : E_UNEXPECTED;
    return nullptr;
  }
  gates_[reference] = gate;
  return gate;
}

void ServiceLink::ForgetClassObjectGate(const std::vector<uint8_t>& reference) {
  // Several classes may share one gate, and the next step drops them all.
  gates_.erase(reference);
  std::erase_if(recentGates_, [&](const auto& entry) { return entry.second == reference; });
}

ComPtr<IClassFactory> ServiceLink::RecentClassObjectGate(const CLSID& clsid) {
  CheckApartment();
  auto recent = std::find_if(recentGates_.begin(), recentGates_.end(), [&](const auto& e) { return e.first == clsid; });
  if (recent == recentGates_.end()) return nullptr;
  auto it = gates_.find(recent->second);
  if (it != gates_.end() && ProxyOpen(it->second.get())) return it->second;
  // Its server has gone: the service names the next one.
  if (it != gates_.end()) gates_.erase(it);
  recentGates_.erase(recent);
  return nullptr;
}

void ServiceLink::ForgetRecentClassObjectGate(const CLSID& clsid) {
  auto recent = std::find_if(recentGates_.begin(), recentGates_.end(), [&](const auto& e) { return e.first == clsid; });
  if (recent == recentGates_.end()) return;
  // A copy is needed: the original lies in the recentGates_ entry that ForgetClassObjectGate
  // erases.
  std::vector<uint8_t> reference = recent->second;
  ForgetClassObjectGate(reference);
}

void ServiceLink::NoteClassObjectGate(const CLSID& clsid, const std::vector<uint8_t>& reference) {
  CheckApartment();
  // Only a gate still kept may be noted, or the class would point to a key that is not in gates_.
  if (!gates_.count(reference)) return;
  auto recent = std::find_if(recentGates_.begin(), recentGates_.end(), [&](const auto& e) { return e.first == clsid; });
  if (recent != recentGates_.end())
    recent->second = reference;
  else
    recentGates_.emplace_back(clsid, reference);
}

void ServiceLink::Reset() {
  ++generation_;
  gates_.clear();
  recentGates_.clear();
  // Set before the session is released, so that a lifeline ending as a result no longer matches
  // and starts no reconnect.
  sessionGeneration_ = 0;
  session_ = nullptr;
  agent_ = nullptr;
  notices_.clear();
  revocations_.clear();
  for (auto& [request, p] : pending_) {
    p->lost = true;
    p->wait->Wake();
  }
  // Either may be the sender of the signal this runs in.
  if (reconnectTimer_) reconnectTimer_.release()->deleteLater();
  if (watcher_) watcher_.release()->deleteLater();
  serviceEnding_ = false;
  reconnectAttempt_ = 0;
  // Makes the next CheckApartment take up the apartment's current exporter.
  exporter_ = nullptr;
}

}  // namespace activation::client
