#include "platform/activation/service/activation_service.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "platform/activation/client/activation.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/runtime_files.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/activation/service/local_server_command.h"
#include "platform/activation/service/server_log.h"
#include "platform/rpc/marshal.h"
#include "platform/registry/prog_id.h"
#include "platform/registry/registry.h"

namespace activation::service {

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads one argument into a local or returns the member's failure.
#define ACTIVATION_ARG(var, expr)                 \
  auto var##_result = (expr);                     \
  if (!var##_result) return protocol::Fail(var##_result.error()); \
  auto var = std::move(var##_result).value()

// How long an activation whose offer of a launched server failed waits for that server's end
// before it goes on as if the server had ended well.
constexpr int kEndWaitMs = 5000;
// How many ended servers are remembered for the activations that still ask about them.
constexpr size_t kEndedServersKept = 32;
// How often the logs of running servers are looked at for rotation.
constexpr int kLogCheckMs = 60000;

// "ActivationTest.TestServer {7D3A...}" when the class has a ProgID, else the identifier alone.
std::string ClassName(const CLSID& clsid) {
  Result<std::string> progId = ProgIdFromClsid(clsid);
  return progId ? progId.value() + " " + GuidToString(clsid) : GuidToString(clsid);
}

bool EndedInFailure(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

HRESULT CheckExcluded(const std::vector<int32_t>& excluded) {
  if (excluded.size() > protocol::kMaxExcluded)
    return protocol::Fail(E_INVALIDARG, "more than " + std::to_string(protocol::kMaxExcluded) + " excluded ids");
  return S_OK;
}

}  // namespace

// One client process's session. Its only reference belongs to the client, so it ends when the
// client lets go or its connection ends.
class ServiceSession final : public protocol::DispatchObject {
 public:
  ServiceSession(ActivationService* service, SessionId id, ComPtr<IDispatch> agent, ComPtr<IUnknown> lifeline,
                 std::vector<uint8_t> agentRef, ClientProcess process)
      : protocol::DispatchObject({{protocol::Session::kRegisterClassObject, "RegisterClassObject"},
                        {protocol::Session::kRevokeClassObject, "RevokeClassObject"},
                        {protocol::Session::kSetClassObjectsSuspended, "SetClassObjectsSuspended"},
                        {protocol::Session::kRegisterActiveObject, "RegisterActiveObject"},
                        {protocol::Session::kRevokeActiveObject, "RevokeActiveObject"},
                        {protocol::Session::kFindClassObject, "FindClassObject"},
                        {protocol::Session::kFindActiveObject, "FindActiveObject"},
                        {protocol::Session::kReady, "Ready"},
                        {protocol::Session::kIsClassServed, "IsClassServed"},
                        {protocol::Session::kRevokeActiveObjects, "RevokeActiveObjects"}}),
        service_(service),
        id_(id),
        agent_(std::move(agent)),
        lifeline_(std::move(lifeline)),
        agentRef_(std::move(agentRef)),
        process_(process) {}

  SessionId id() const { return id_; }
  const ComPtr<IDispatch>& agent() const { return agent_; }
  const std::vector<uint8_t>& agentRef() const { return agentRef_; }
  const ClientProcess& process() const { return process_; }
  void Detach() { service_ = nullptr; }

 private:
  // Whether the session holds registrations or running-object entries: only a change of that
  // changes activation.clients, so only that is passed on.
  bool Holds() const { return service_->classes_.HasSession(id_) || service_->running_.HasSession(id_); }

 protected:
  ~ServiceSession() override {
    if (service_) service_->SessionEnded(id_);
  }

  HRESULT Call(DISPID member, const protocol::DispArgs& a, VARIANT* result) override {
    if (!service_) return CO_E_SERVER_STOPPING;
    ActivationService& s = *service_;
    switch (member) {
      case protocol::Session::kRegisterClassObject: {
        // A fifth argument, the class-object gate's reference, came later; a process that
        // does not send it is offered through its agent alone.
        if (a.size() != 5)
          if (HRESULT hr = a.Expect(4); FAILED(hr)) return hr;
        ACTIVATION_ARG(clsid, a.Guid(0));
        ACTIVATION_ARG(cookie, a.Int(1));
        ACTIVATION_ARG(flags, a.Int(2));
        ACTIVATION_ARG(suspended, a.Int(3));
        std::vector<uint8_t> gate;
        if (a.size() == 5) {
          ACTIVATION_ARG(reference, a.Bytes(4));
          gate = std::move(reference);
        }
        bool singleUse = (flags & static_cast<int32_t>(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0;
        bool held = Holds();
        uint32_t id = s.classes_.Add(id_, clsid, static_cast<uint32_t>(cookie), singleUse, suspended != 0);
        // Single-use registrations are used up by the agent's bookkeeping: never through a gate.
        if (!singleUse && !gate.empty()) s.classes_.SetClassObject(id, std::move(gate));
        if (auto launched = s.launched_.find(process_.pid); launched != s.launched_.end() && !launched->second.ended)
          launched->second.registrations.emplace_back(id, clsid);
        if (!suspended) s.ClassOffered(clsid, id_);
        if (Holds() != held) s.ClientsChanged();
        result->vt = VT_I4;
        result->lVal = static_cast<int32_t>(id);
        return S_OK;
      }
      case protocol::Session::kRevokeClassObject: {
        if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
        ACTIVATION_ARG(cookie, a.Int(0));
        bool held = Holds();
        if (!s.classes_.Remove(id_, static_cast<uint32_t>(cookie))) return E_INVALIDARG;
        if (Holds() != held) s.ClientsChanged();
        return S_OK;
      }
      case protocol::Session::kSetClassObjectsSuspended: {
        if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
        ACTIVATION_ARG(suspended, a.Int(0));
        s.classes_.SetSuspended(id_, suspended != 0);
        if (!suspended)
          for (const CLSID& clsid : s.classes_.ClassesOf(id_)) s.ClassOffered(clsid, id_);
        return S_OK;
      }
      case protocol::Session::kRegisterActiveObject: {
        if (HRESULT hr = a.Expect(2); FAILED(hr)) return hr;
        ACTIVATION_ARG(clsid, a.Guid(0));
        ACTIVATION_ARG(cookie, a.Int(1));
        bool held = Holds();
        uint32_t id = s.running_.Add(id_, clsid, static_cast<uint32_t>(cookie));
        s.RunningObjectAdded(clsid);
        if (Holds() != held) s.ClientsChanged();
        result->vt = VT_I4;
        result->lVal = static_cast<int32_t>(id);
        return S_OK;
      }
      case protocol::Session::kRevokeActiveObject: {
        if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
        ACTIVATION_ARG(cookie, a.Int(0));
        bool held = Holds();
        if (!s.running_.Remove(id_, static_cast<uint32_t>(cookie))) return E_INVALIDARG;
        if (Holds() != held) s.ClientsChanged();
        return S_OK;
      }
      case protocol::Session::kFindClassObject:
      case protocol::Session::kFindActiveObject: {
        if (HRESULT hr = a.Expect(3); FAILED(hr)) return hr;
        ACTIVATION_ARG(clsid, a.Guid(0));
        ACTIVATION_ARG(request, a.Int(1));
        ACTIVATION_ARG(excluded, a.Ints(2));
        if (HRESULT hr = CheckExcluded(excluded); FAILED(hr)) return hr;
        if (member == protocol::Session::kFindClassObject) return s.FindClassObject(this, clsid, request, std::move(excluded), result);
        // A server registers the object it makes for an activation without waiting for us: the
        // registration is in our socket before its answer reaches the activating client. Whatever
        // has arrived is taken in first, so a lookup that follows an activation finds its object.
        AddRef();
        s.TakeArrivedCalls();
        bool attached = service_ != nullptr;
        Release();
        if (!attached) return CO_E_SERVER_STOPPING;
        return service_->FindActiveObject(this, clsid, request, std::move(excluded), result);
      }
      case protocol::Session::kReady:
        if (HRESULT hr = a.Expect(0); FAILED(hr)) return hr;
        s.SessionReady(this);
        return S_OK;
      case protocol::Session::kIsClassServed: {
        // Only the table as it stands: nothing is launched, waited for or handed out.
        if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
        ACTIVATION_ARG(clsid, a.Guid(0));
        result->vt = VT_I4;
        result->lVal = s.classes_.Offers(clsid) ? 1 : 0;
        return S_OK;
      }
      case protocol::Session::kRevokeActiveObjects: {
        // The revocations a client gathered while it was busy, in one call; a cookie that names
        // no entry (replaced by a replay, or revoked twice) is passed over.
        if (HRESULT hr = a.Expect(1); FAILED(hr)) return hr;
        ACTIVATION_ARG(cookies, a.Ints(0));
        bool held = Holds();
        for (int32_t cookie : cookies) (void)s.running_.Remove(id_, static_cast<uint32_t>(cookie));
        if (Holds() != held) s.ClientsChanged();
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ActivationService* service_;
  SessionId id_;
  ComPtr<IDispatch> agent_;
  // Held only so that the client notices when the service lets go of it (its last reference
  // goes with this session or with the connection).
  ComPtr<IUnknown> lifeline_;
  std::vector<uint8_t> agentRef_;
  ClientProcess process_;
};

class ServiceActivator final : public protocol::DispatchObject {
 public:
  explicit ServiceActivator(ActivationService* service)
      : protocol::DispatchObject({{protocol::Activator::kAttach, "Attach"}, {protocol::Activator::kStop, "Stop"}, {protocol::Activator::kProcessId, "ProcessId"}}),
        service_(service) {}
  void Detach() { service_ = nullptr; }

 protected:
  HRESULT Call(DISPID member, const protocol::DispArgs& a, VARIANT* result) override {
    if (!service_) return CO_E_SERVER_STOPPING;
    switch (member) {
      case protocol::Activator::kAttach: {
        if (HRESULT hr = a.Expect(3); FAILED(hr)) return hr;
        ACTIVATION_ARG(agent, a.Object(0));
        ACTIVATION_ARG(lifeline, a.Object(1));
        ACTIVATION_ARG(pid, a.Int(2));
        Result<ComPtr<IDispatch>> session = service_->Attach(agent, lifeline, pid);
        if (!session) return protocol::Fail(session.error());
        result->vt = VT_DISPATCH;
        result->pdispVal = session.value().Detach();
        return S_OK;
      }
      case protocol::Activator::kStop: {
        if (HRESULT hr = a.Expect(0); FAILED(hr)) return hr;
        // After the answer has gone out.
        std::shared_ptr<bool> alive = service_->alive_;
        ActivationService* service = service_;
        QTimer::singleShot(0, [service, alive] {
          if (*alive && service->options_.onStop) service->options_.onStop();
        });
        return S_OK;
      }
      case protocol::Activator::kProcessId:
        if (HRESULT hr = a.Expect(0); FAILED(hr)) return hr;
        result->vt = VT_I4;
        result->lVal = static_cast<int32_t>(::getpid());
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ActivationService* service_;
};

ActivationService::ActivationService(Options options)
    : options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
  activator_ = ComPtr<IDispatch>::Attach(new ServiceActivator(this));
  for (const ClientProcess& p : options_.expectedClients) {
    std::optional<unsigned long long> start = protocol::ProcessStartTime(p.pid);
    if (!start || *start != p.startTime) continue;
    expected_.push_back(p);
#ifdef SYS_pidfd_open
    // A process that ends before it comes back is not waited for.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd >= 0) {
      auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      int pid = p.pid;
      QSocketNotifier* raw = notifier.get();
      QObject::connect(raw, &QSocketNotifier::activated, [this, pid, raw] {
        // A pidfd stays readable once its process has ended.
        raw->setEnabled(false);
        ExpectedClientGone(pid);
      });
      expectedWatches_.push_back(std::move(notifier));
    }
#endif
  }
  if (!expected_.empty()) {
    inGrace_ = true;
    graceEndsAt_ = NowMs() + options_.settings.restartGraceMs;
    graceTimer_ = std::make_unique<QTimer>();
    graceTimer_->setSingleShot(true);
    QObject::connect(graceTimer_.get(), &QTimer::timeout, [this] { EndGrace(); });
    graceTimer_->start(options_.settings.restartGraceMs);
  }
}

ActivationService::~ActivationService() {
  *alive_ = false;
  static_cast<ServiceActivator*>(activator_.get())->Detach();
  for (auto& [id, s] : sessions_) s->Detach();
  sessions_.clear();
  for (auto& watch : expectedWatches_) {
    int fd = static_cast<int>(watch->socket());
    watch.reset();
    ::close(fd);
  }
}

IDispatch* ActivationService::activator() const { return activator_.get(); }

Result<ComPtr<IDispatch>> ActivationService::Attach(IUnknown* agentUnknown, IUnknown* lifeline, int32_t pid) {
  ComPtr<IDispatch> agent;
  if (FAILED(agentUnknown->QueryInterface(IID_IDispatch, agent.put_void())) || !agent)
    return MakeError(E_NOINTERFACE, "the agent does not answer IDispatch");
  // The agent's reference as it names the client's apartment, handed to other clients as bytes
  // that they unmarshal themselves. It is the reference of a proxy, so it adds no hold of ours.
  std::vector<uint8_t> ref;
  HRESULT hr = CoMarshalInterface(&ref, IID_IDispatch, agent.get());
  if (FAILED(hr)) return MakeError(hr, "the agent's reference cannot be passed on");
  ClientProcess process{pid, protocol::ProcessStartTime(pid).value_or(0)};
  SessionId id = nextSession_++;
  auto* session = new ServiceSession(this, id, std::move(agent), ComPtr<IUnknown>(lifeline), std::move(ref), process);
  sessions_[id] = session;
  return ComPtr<IDispatch>::Attach(session);
}

HRESULT ActivationService::FoundResult(SessionId offering, uint32_t id, uint32_t cookie, VARIANT* result,
                                       bool classRequest) const {
  auto it = sessions_.find(offering);
  if (it == sessions_.end()) return protocol::Fail(E_UNEXPECTED, "a registration outlived its session");
  std::vector<VARIANT> values(classRequest ? 4 : 3);
  for (VARIANT& v : values) VariantInit(&v);
  values[protocol::kFoundId].vt = VT_I4;
  values[protocol::kFoundId].lVal = static_cast<int32_t>(id);
  values[protocol::kFoundAgent] = protocol::BytesVariant(it->second->agentRef());
  values[protocol::kFoundCookie].vt = VT_I4;
  values[protocol::kFoundCookie].lVal = static_cast<int32_t>(cookie);
  if (!values[protocol::kFoundAgent].parray) return E_OUTOFMEMORY;
  if (classRequest) {
    // Clients that know only the first three elements read those.
    values[protocol::kFoundClassObject] = protocol::BytesVariant(classes_.ClassObject(id));
    if (!values[protocol::kFoundClassObject].parray) {
      for (VARIANT& v : values) VariantClear(&v);
      return E_OUTOFMEMORY;
    }
  }
  return protocol::MakeResultArray(values, result);
}

int32_t ActivationService::PendingWaitMs(const CLSID* clsid) const {
  int64_t now = NowMs();
  int64_t until = now;
  if (inGrace_) until = graceEndsAt_;
  if (clsid) {
    auto launch = launches_.find(*clsid);
    if (launch != launches_.end()) {
      until = std::max(until, launch->second.deadlineAt);
    } else {
      // A launch starts when the grace period ends.
      until += options_.settings.launchTimeoutMs;
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(until - now, 0, 0x7FFFFFFF));
}

HRESULT ActivationService::FindClassObject(ServiceSession* s, const CLSID& clsid, int32_t request,
                                           std::vector<int32_t> excluded, VARIANT* result) {
  // The requester excludes the offers it could not use. One of a server started here that has
  // ended in failure means that server failed its start: that is the answer, not another launch.
  for (int32_t id : excluded) {
    std::string description;
    HRESULT hr = AfterFailedOffer(id, clsid, Waiter{s->id(), request, excluded}, &description);
    if (hr == CO_E_SERVER_EXEC_FAILURE) return protocol::Fail(hr, description);
    if (hr == S_FALSE) {
      result->vt = VT_I4;
      result->lVal = static_cast<int32_t>(std::min<int64_t>(kEndWaitMs + int64_t{PendingWaitMs(&clsid)}, 0x7FFFFFFF));
      return S_FALSE;
    }
  }
  if (auto r = classes_.Take(clsid, excluded)) return FoundResult(r->session, r->id, r->cookie, result, true);
  if (!inGrace_ && launches_.find(clsid) == launches_.end()) {
    Result<void> started = StartLaunch(clsid);
    if (!started) return protocol::Fail(started.error());
  }
  classWaiters_[clsid].push_back(Waiter{s->id(), request, std::move(excluded)});
  result->vt = VT_I4;
  result->lVal = PendingWaitMs(&clsid);
  return S_FALSE;
}

void ActivationService::TakeArrivedCalls() {
  // One pass, without waiting: the calls that have arrived on every connection are served (a
  // served call's nested loop serves calls that continue another chain, such as a registration
  // made while a server serves an activation).
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

HRESULT ActivationService::FindActiveObject(ServiceSession* s, const CLSID& clsid, int32_t request,
                                            std::vector<int32_t> excluded, VARIANT* result) {
  if (auto e = running_.Find(clsid, excluded)) return FoundResult(e->session, e->id, e->cookie, result, false);
  if (!inGrace_) return MK_E_UNAVAILABLE;
  runningWaiters_[clsid].push_back(Waiter{s->id(), request, std::move(excluded)});
  result->vt = VT_I4;
  result->lVal = PendingWaitMs(nullptr);
  return S_FALSE;
}

std::map<pid_t, ActivationService::LaunchedServer>::iterator ActivationService::LaunchedOwner(int32_t id) {
  for (auto it = launched_.begin(); it != launched_.end(); ++it) {
    for (const auto& [registration, clsid] : it->second.registrations) {
      if (registration != static_cast<uint32_t>(id)) continue;
      if (!it->second.ended) {
        // Its end may not have reached the event loop yet.
        pid_t pid = it->first;
        auto child = std::find_if(children_.begin(), children_.end(),
                                  [pid](const std::unique_ptr<client::ChildProcess>& c) { return c->pid() == pid; });
        if (child != children_.end()) (*child)->Poll();
        it = launched_.find(pid);
      }
      return it;
    }
  }
  return launched_.end();
}

HRESULT ActivationService::AfterFailedOffer(int32_t id, const CLSID& clsid, const Waiter& w, std::string* description) {
  auto owner = LaunchedOwner(id);
  if (owner == launched_.end()) return S_OK;
  LaunchedServer& server = owner->second;
  if (server.ended) {
    if (!EndedInFailure(server.status)) return S_OK;
    *description = server.program + " ended (" + client::ChildProcess::DescribeStatus(server.status) +
                   ") before it served the activation of class " + ClassName(clsid) +
                   (server.lastLine.empty() ? "" : ": " + server.lastLine) + LogNote(server);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  // An offer fails only when its server has gone or is ending, and the requester may see that
  // before this service does: the request waits to learn how the server ends.
  server.afterEnd.emplace_back(clsid, w);
  if (!server.endWait) {
    server.endWait = std::make_unique<QTimer>();
    server.endWait->setSingleShot(true);
    pid_t pid = owner->first;
    QObject::connect(server.endWait.get(), &QTimer::timeout, [this, pid] {
      auto it = launched_.find(pid);
      if (it == launched_.end()) return;
      // It did not end in time: its requests go on as for any server that went away. The timer
      // goes from the event loop, as this runs in its own signal.
      it->second.endWait.release()->deleteLater();
      std::vector<std::pair<CLSID, Waiter>> waiting = std::move(it->second.afterEnd);
      it->second.afterEnd.clear();
      for (auto& [clsid, waiter] : waiting) WaitForClass(clsid, std::move(waiter));
    });
    server.endWait->start(kEndWaitMs);
  }
  return S_FALSE;
}

void ActivationService::WaitForClass(const CLSID& clsid, Waiter w) {
  if (sessions_.find(w.session) == sessions_.end()) return;
  if (auto r = classes_.Take(clsid, w.excluded)) {
    Complete(Completion{w.session, w.request, S_OK, {}, r->session, true, r->id, r->cookie});
    return;
  }
  if (!inGrace_ && launches_.find(clsid) == launches_.end()) {
    Result<void> started = StartLaunch(clsid);
    if (!started) {
      Complete(Completion{w.session, w.request, started.code(), started.error().message, 0, true, 0, 0});
      return;
    }
  }
  classWaiters_[clsid].push_back(std::move(w));
}

std::string ActivationService::LogNote(const LaunchedServer& server) {
  if (server.log.empty()) return server.noLog.empty() ? "" : ". Its standard error was not kept: " + server.noLog;
  return ". Its standard error is in " + server.log;
}

void ActivationService::RotateServerLogs() {
  std::vector<std::string> rotated;
  for (auto& [pid, server] : launched_) {
    if (server.ended || server.log.empty()) continue;
    if (std::find(rotated.begin(), rotated.end(), server.log) == rotated.end() && RotateServerLogIfFull(server.log))
      rotated.push_back(server.log);
  }
  for (auto& [pid, server] : launched_)
    if (std::find(rotated.begin(), rotated.end(), server.log) != rotated.end()) server.logFrom = 0;
}

void ActivationService::ClassOffered(const CLSID& clsid, SessionId from) {
  auto it = classWaiters_.find(clsid);
  if (it != classWaiters_.end()) {
    std::vector<Waiter>& waiters = it->second;
    for (auto w = waiters.begin(); w != waiters.end();) {
      std::optional<ClassRegistration> r = classes_.Take(clsid, w->excluded);
      if (!r) {
        ++w;
        continue;
      }
      Complete(Completion{w->session, w->request, S_OK, {}, r->session, true, r->id, r->cookie});
      w = waiters.erase(w);
    }
    if (waiters.empty()) classWaiters_.erase(it);
  }
  auto launch = launches_.find(clsid);
  if (launch == launches_.end()) return;
  auto from_session = sessions_.find(from);
  bool fromLaunched = from_session != sessions_.end() && from_session->second->process().pid == launch->second.pid;
  if (classWaiters_.find(clsid) == classWaiters_.end() || fromLaunched) {
    // The program has registered: the launch is over, whether or not it served every waiter.
    launches_.erase(launch);
    auto left = classWaiters_.find(clsid);
    if (left != classWaiters_.end() && !inGrace_) {
      // Single-use class objects ran out, or the waiters excluded what came: start another one.
      Result<void> again = StartLaunch(clsid);
      if (!again) FailWaiters(clsid, again.code(), again.error().message);
    }
  }
}

void ActivationService::RunningObjectAdded(const CLSID& clsid) {
  auto it = runningWaiters_.find(clsid);
  if (it == runningWaiters_.end()) return;
  std::vector<Waiter>& waiters = it->second;
  for (auto w = waiters.begin(); w != waiters.end();) {
    std::optional<RunningEntry> e = running_.Find(clsid, w->excluded);
    if (!e) {
      ++w;
      continue;
    }
    Complete(Completion{w->session, w->request, S_OK, {}, e->session, false, e->id, e->cookie});
    w = waiters.erase(w);
  }
  if (waiters.empty()) runningWaiters_.erase(it);
}

Result<void> ActivationService::StartLaunch(const CLSID& clsid) {
  const std::string name = ClassName(clsid);
  Result<Registry> registry = Registry::ForUser();
  if (!registry) return MakeError(REGDB_E_READREGDB, registry.error().message);
  Result<std::optional<std::string>> entry =
      registry.value().QueryValue("CLSID\\" + GuidToString(clsid) + "\\LocalServer32");
  if (!entry && entry.code() != REGDB_E_KEYMISSING) return entry.error();
  if (!entry || !entry.value() || entry.value()->empty())
    return MakeError(REGDB_E_CLASSNOTREG, "class " + name + " is not registered with a LocalServer32 entry");
  Result<std::vector<std::string>> argv = LocalServerCommand(*entry.value());
  if (!argv) return argv.error();

  // The server's standard error goes to its program's log, where its reason for a failed start
  // can be found.
  LaunchedServer server;
  server.clsid = clsid;
  server.program = argv.value().front();
  std::string command;
  for (const std::string& a : argv.value()) command += (command.empty() ? "" : " ") + a;
  int logFd = -1;
  Result<int> log = OpenServerLog(ServerLogPath(server.program));
  if (log) {
    logFd = log.value();
    server.log = ServerLogPath(server.program);
    server.logFrom = ::lseek(logFd, 0, SEEK_END);
    WriteServiceLine(logFd, "starting " + command + " for class " + name);
  } else {
    server.noLog = log.error().message;
  }

  std::shared_ptr<bool> alive = alive_;
  Result<std::unique_ptr<client::ChildProcess>> child = client::ChildProcess::Spawn(
      argv.value(),
      [this, alive, clsid](pid_t pid, int status) {
        if (!*alive) return;
        LaunchedServerEnded(clsid, pid, status);
        // Dropped from the event loop: this runs inside the child's own watcher.
        QTimer::singleShot(0, [this, alive, pid] {
          if (!*alive) return;
          std::erase_if(children_, [pid](const std::unique_ptr<client::ChildProcess>& c) { return c->pid() == pid; });
        });
      },
      logFd);
  if (logFd >= 0) {
    if (child) WriteServiceLine(logFd, "started process " + std::to_string(child.value()->pid()));
    else WriteServiceLine(logFd, child.error().message);
    ::close(logFd);
  }
  if (!child) return child.error();
  launched_[child.value()->pid()] = std::move(server);
  if (!logCheck_) {
    logCheck_ = std::make_unique<QTimer>();
    QObject::connect(logCheck_.get(), &QTimer::timeout, [this] { RotateServerLogs(); });
    logCheck_->start(kLogCheckMs);
  }

  Launch launch;
  launch.pid = child.value()->pid();
  launch.program = argv.value().front();
  launch.deadlineAt = NowMs() + options_.settings.launchTimeoutMs;
  launch.deadline = std::make_unique<QTimer>();
  launch.deadline->setSingleShot(true);
  pid_t pid = launch.pid;
  QObject::connect(launch.deadline.get(), &QTimer::timeout, [this, clsid, pid] { LaunchTimedOut(clsid, pid); });
  launch.deadline->start(options_.settings.launchTimeoutMs);
  launches_[clsid] = std::move(launch);
  children_.push_back(std::move(child.value()));
  return {};
}

void ActivationService::LaunchedServerEnded(const CLSID& clsid, pid_t pid, int status) {
  auto it = launched_.find(pid);
  if (it != launched_.end()) {
    LaunchedServer& server = it->second;
    server.ended = true;
    server.status = status;
    if (!server.log.empty()) {
      server.lastLine = LastServerLine(server.log, server.logFrom);
      // It goes into a sentence of the description.
      while (!server.lastLine.empty() && (server.lastLine.back() == '.' || server.lastLine.back() == ' '))
        server.lastLine.pop_back();
      if (Result<int> log = OpenServerLog(server.log)) {
        WriteServiceLine(log.value(), "process " + std::to_string(pid) + " (" + server.program + ") ended (" +
                                          client::ChildProcess::DescribeStatus(status) + ")");
        ::close(log.value());
      }
    }
    if (server.endWait) server.endWait.release()->deleteLater();
    endedServers_.push_back(pid);
    while (endedServers_.size() > kEndedServersKept) {
      auto old = launched_.find(endedServers_.front());
      if (old != launched_.end() && old->second.ended) launched_.erase(old);
      endedServers_.pop_front();
    }
  }
  LaunchEnded(clsid, pid, status);
  it = launched_.find(pid);
  if (it == launched_.end()) return;
  std::vector<std::pair<CLSID, Waiter>> waiting = std::move(it->second.afterEnd);
  it->second.afterEnd.clear();
  for (auto& [requested, waiter] : waiting) {
    std::string description;
    Waiter w = waiter;
    // Asked again now that the end is known; a server that ended well is one that ended on
    // purpose, and the request goes on.
    HRESULT hr = S_OK;
    for (int32_t id : w.excluded) {
      hr = AfterFailedOffer(id, requested, w, &description);
      if (hr != S_OK) break;
    }
    if (hr == CO_E_SERVER_EXEC_FAILURE)
      Complete(Completion{w.session, w.request, hr, description, 0, true, 0, 0});
    else if (hr == S_OK)
      WaitForClass(requested, std::move(w));
  }
}

void ActivationService::LaunchEnded(const CLSID& clsid, pid_t pid, int status) {
  auto launch = launches_.find(clsid);
  if (launch == launches_.end() || launch->second.pid != pid) return;
  std::string program = launch->second.program;
  launches_.erase(launch);
  std::string note;
  if (auto server = launched_.find(pid); server != launched_.end())
    note = (server->second.lastLine.empty() ? "" : ": " + server->second.lastLine) + LogNote(server->second);
  FailWaiters(clsid, CO_E_SERVER_EXEC_FAILURE,
              program + " ended (" + client::ChildProcess::DescribeStatus(status) + ") before it registered class " +
                  ClassName(clsid) + note);
}

void ActivationService::LaunchTimedOut(const CLSID& clsid, pid_t pid) {
  auto launch = launches_.find(clsid);
  if (launch == launches_.end() || launch->second.pid != pid) return;
  std::string program = launch->second.program;
  // This runs in the timer's own signal: it goes from the event loop.
  launch->second.deadline.release()->deleteLater();
  launches_.erase(launch);
  std::string note;
  if (auto server = launched_.find(pid); server != launched_.end()) note = LogNote(server->second);
  FailWaiters(clsid, CO_E_SERVER_EXEC_FAILURE,
              program + " did not register class " + ClassName(clsid) + " within " +
                  std::to_string(options_.settings.launchTimeoutMs) + " ms" + note);
}

void ActivationService::FailWaiters(const CLSID& clsid, HRESULT hr, const std::string& description) {
  auto it = classWaiters_.find(clsid);
  if (it == classWaiters_.end()) return;
  std::vector<Waiter> waiters = std::move(it->second);
  classWaiters_.erase(it);
  for (const Waiter& w : waiters) Complete(Completion{w.session, w.request, hr, description, 0, true, 0, 0});
}

void ActivationService::SessionReady(ServiceSession* s) {
  if (!inGrace_) return;
  std::erase(expected_, s->process());
  if (expected_.empty()) EndGrace();
}

void ActivationService::ExpectedClientGone(int pid) {
  if (!inGrace_) return;
  std::erase_if(expected_, [pid](const ClientProcess& p) { return p.pid == pid; });
  if (expected_.empty()) EndGrace();
}

void ActivationService::EndGrace() {
  if (!inGrace_) return;
  inGrace_ = false;
  // Deleting the timer or the notifiers from inside their own signal is unsafe; let them go
  // from the event loop.
  std::shared_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive] {
    if (!*alive) return;
    graceTimer_.reset();
    for (auto& watch : expectedWatches_) {
      int fd = static_cast<int>(watch->socket());
      watch.reset();
      ::close(fd);
    }
    expectedWatches_.clear();
  });
  if (graceTimer_) graceTimer_->stop();
  for (auto& watch : expectedWatches_) watch->setEnabled(false);

  std::map<CLSID, std::vector<Waiter>> running = std::move(runningWaiters_);
  runningWaiters_.clear();
  for (auto& [clsid, waiters] : running) {
    for (const Waiter& w : waiters) {
      if (std::optional<RunningEntry> e = running_.Find(clsid, w.excluded))
        Complete(Completion{w.session, w.request, S_OK, {}, e->session, false, e->id, e->cookie});
      else
        Complete(Completion{w.session, w.request, MK_E_UNAVAILABLE, {}, 0, false, 0, 0});
    }
  }
  std::vector<CLSID> classes;
  for (const auto& [clsid, waiters] : classWaiters_) classes.push_back(clsid);
  for (const CLSID& clsid : classes) {
    ClassOffered(clsid, 0);
    if (classWaiters_.find(clsid) == classWaiters_.end() || launches_.find(clsid) != launches_.end()) continue;
    Result<void> started = StartLaunch(clsid);
    if (!started) FailWaiters(clsid, started.code(), started.error().message);
  }
}

void ActivationService::SessionEnded(SessionId id) {
  sessions_.erase(id);
  for (auto& [pid, server] : launched_)
    std::erase_if(server.afterEnd, [id](const std::pair<CLSID, Waiter>& w) { return w.second.session == id; });
  classes_.RemoveSession(id);
  running_.RemoveSession(id);
  for (auto* waiters : {&classWaiters_, &runningWaiters_}) {
    for (auto it = waiters->begin(); it != waiters->end();) {
      std::erase_if(it->second, [id](const Waiter& w) { return w.session == id; });
      it = it->second.empty() ? waiters->erase(it) : std::next(it);
    }
  }
  ClientsChanged();
}

void ActivationService::ClientsChanged() {
  if (clientsChangePending_ || !options_.onClientsChanged) return;
  clientsChangePending_ = true;
  std::shared_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive] {
    if (!*alive) return;
    clientsChangePending_ = false;
    options_.onClientsChanged();
  });
}

std::vector<ClientProcess> ActivationService::RegisteredClients() const {
  std::vector<ClientProcess> result;
  for (const auto& [id, s] : sessions_)
    if (classes_.HasSession(id) || running_.HasSession(id)) result.push_back(s->process());
  return result;
}

void ActivationService::Complete(Completion completion) {
  completions_.push_back(std::move(completion));
  if (completions_.size() > 1 || flushing_) return;
  // Sent from the event loop, after the call that caused it has been answered.
  std::shared_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive] {
    if (*alive) FlushCompletions();
  });
}

void ActivationService::FlushCompletions() {
  if (flushing_) return;
  flushing_ = true;
  std::shared_ptr<bool> alive = alive_;
  while (!completions_.empty()) {
    Completion c = std::move(completions_.front());
    completions_.erase(completions_.begin());
    auto it = sessions_.find(c.session);
    if (it == sessions_.end()) continue;
    ComPtr<IDispatch> agent = it->second->agent();
    VARIANT found;
    VariantInit(&found);
    if (SUCCEEDED(c.result) && FAILED(FoundResult(c.offering, c.id, c.cookie, &found, c.classRequest))) {
      // The offering process went meanwhile: the requester asks again, unless it was a server
      // started for the request that failed its start.
      c.result = c.classRequest ? CO_E_SERVER_STOPPING : MK_E_UNAVAILABLE;
      c.description = "the process that offered it has ended";
      VariantClear(&found);
      (void)protocol::TakeErrorDescription();
      if (c.classRequest) {
        auto owner = LaunchedOwner(static_cast<int32_t>(c.id));
        if (owner != launched_.end()) {
          CLSID clsid = owner->second.clsid;
          for (const auto& [registration, registered] : owner->second.registrations)
            if (registration == c.id) clsid = registered;
          std::string description;
          HRESULT hr = AfterFailedOffer(static_cast<int32_t>(c.id), clsid,
                                        Waiter{c.session, c.request, {static_cast<int32_t>(c.id)}}, &description);
          if (hr == S_FALSE) continue;  // answered at the server's end
          if (hr == CO_E_SERVER_EXEC_FAILURE) {
            c.result = hr;
            c.description = description;
          }
        }
      }
    }
    protocol::DispCall call;
    call.Int(c.request).Int(c.result).Take(&found).Text(c.description);
    // A client that is gone or does not answer is skipped; its session ends with its connection.
    (void)call.Invoke(agent.get(), protocol::Agent::kComplete);
    if (!*alive) return;
  }
  flushing_ = false;
}

void ActivationService::NotifyEnding() {
  std::vector<ComPtr<IDispatch>> agents;
  for (const auto& [id, s] : sessions_) agents.push_back(s->agent());
  for (const ComPtr<IDispatch>& agent : agents) (void)protocol::DispCall().Invoke(agent.get(), protocol::Agent::kServiceEnding);
}

}  // namespace activation::service
