// ActivationService: the heart of the machine's activation service (one per user and machine).
//
// It owns the running object table, the table of class objects that client processes offer,
// and the launching of LocalServer32 programs. Clients reach it through its published activator
// object (Attach gives each client process a session of its own; protocol/service_protocol.h lists the
// members). The service never waits inside a call: a request that cannot be answered at once (a
// server has to be started, or the service has just restarted and waits for its old clients to
// come back) is answered with S_FALSE and finished later by a call to the client's agent. So
// activations of different classes never hold each other up, and concurrent activations of one
// class wait for the same launch.
//
// A session ends when its client's connection does (the client's references on it are then
// released by the RPC layer); its registrations and running-object entries go with it.
//
// Thread: the service's apartment. Ownership: the program owns the service; sessions are owned
// by their clients' references and are detached when the service is destroyed, so nothing of the
// service is touched after its destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/activation/client/child_process.h"
#include "platform/activation/service/activation_settings.h"
#include "platform/activation/service/class_table.h"
#include "platform/activation/service/running_object_table_service.h"
#include "platform/automation/dispatch.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"

class QSocketNotifier;
class QTimer;

namespace activation::service {

class ServiceSession;
class ServiceActivator;

// A process, told from a later one with the same id by its start time.
struct ClientProcess {
  int pid = 0;
  unsigned long long startTime = 0;
  friend bool operator==(const ClientProcess&, const ClientProcess&) = default;
};

class ActivationService {
 public:
  struct Options {
    ActivationSettings settings;
    // Processes that had registrations with the previous instance of the service and still
    // run: requests that would fail or start a server wait (at most restartGraceMs) until
    // these have come back and replayed what they had.
    std::vector<ClientProcess> expectedClients;
    // Asked for by the activator's Stop; called from the event loop.
    std::function<void()> onStop;
    // The set of processes holding registrations changed (for activation.clients).
    std::function<void()> onClientsChanged;
  };

  explicit ActivationService(Options options);
  ~ActivationService();
  ActivationService(const ActivationService&) = delete;
  ActivationService& operator=(const ActivationService&) = delete;

  // The object whose reference the service publishes.
  IDispatch* activator() const;

  // The processes whose sessions hold registrations or running-object entries.
  std::vector<ClientProcess> RegisteredClients() const;
  // Tells every client that the service ends on purpose, so they wait for a new one instead of
  // starting it again themselves. Each client is told with one call; a client that is gone is
  // skipped.
  void NotifyEnding();

  size_t sessionCount() const { return sessions_.size(); }
  bool inGrace() const { return inGrace_; }

 private:
  friend class ServiceSession;
  friend class ServiceActivator;

  struct Waiter {
    SessionId session = 0;
    int32_t request = 0;
    std::vector<int32_t> excluded;
  };
  struct Launch {
    pid_t pid = 0;
    std::string program;
    int64_t deadlineAt = 0;  // steady clock, milliseconds
    std::unique_ptr<QTimer> deadline;
  };
  // A server this service started, from its start until a while after its end: what it
  // registered, where its standard error went and how it ended. An activation whose offer of
  // such a server failed learns from here whether the server ended in failure before it served
  // it: then the answer is CO_E_SERVER_EXEC_FAILURE with the server's reason, not another try.
  struct LaunchedServer {
    CLSID clsid{};  // the class it was started for
    std::string program;
    std::string log;      // its standard error; "" when no log could be opened
    std::string noLog;    // why not
    off_t logFrom = 0;    // where its own part of the log begins
    std::vector<std::pair<uint32_t, CLSID>> registrations;  // the ids of its class objects
    bool ended = false;
    int status = 0;        // as waitpid gives it
    std::string lastLine;  // the last line it wrote to its log before it ended
    // Requests whose offer of this server failed while it was ending: answered at its end.
    std::vector<std::pair<CLSID, Waiter>> afterEnd;
    std::unique_ptr<QTimer> endWait;
  };
  struct Completion {
    SessionId session = 0;
    int32_t request = 0;
    HRESULT result = S_OK;
    std::string description;
    SessionId offering = 0;  // the session that offers what was found
    bool classRequest = true;
    uint32_t id = 0;
    uint32_t cookie = 0;
  };

  // Members of the activator and the sessions.
  Result<ComPtr<IDispatch>> Attach(IUnknown* agent, IUnknown* lifeline, int32_t pid);
  HRESULT FindClassObject(ServiceSession* s, const CLSID& clsid, int32_t request, std::vector<int32_t> excluded,
                          VARIANT* result);
  HRESULT FindActiveObject(ServiceSession* s, const CLSID& clsid, int32_t request, std::vector<int32_t> excluded,
                           VARIANT* result);
  // Hands registrations of clsid to waiting requests; from is the session that offered it.
  void ClassOffered(const CLSID& clsid, SessionId from);
  void RunningObjectAdded(const CLSID& clsid);
  // Serves, before a lookup, the calls that have already arrived on any connection.
  void TakeArrivedCalls();
  void SessionReady(ServiceSession* s);
  void SessionEnded(SessionId id);
  void ClientsChanged();

  // The Found answer; a class request's carries the registration's class-object reference too.
  HRESULT FoundResult(SessionId offering, uint32_t id, uint32_t cookie, VARIANT* result, bool classRequest) const;
  // Starts the class's LocalServer32 program unless one is starting already.
  Result<void> StartLaunch(const CLSID& clsid);
  void LaunchEnded(const CLSID& clsid, pid_t pid, int status);
  // The launched server pid has ended: its record, its waiting requests, its launch.
  void LaunchedServerEnded(const CLSID& clsid, pid_t pid, int status);
  // The launched server that registered id, or null. Looks whether it has just ended first.
  std::map<pid_t, LaunchedServer>::iterator LaunchedOwner(int32_t id);
  // When the offer id of a launched server failed for the request w of class clsid: S_OK when
  // the request goes on as usual; S_FALSE when it waits for the server's end (and has been
  // kept); CO_E_SERVER_EXEC_FAILURE with *description when the server ended in failure.
  HRESULT AfterFailedOffer(int32_t id, const CLSID& clsid, const Waiter& w, std::string* description);
  // The request w for clsid, answered from the table, or waiting for a launch.
  void WaitForClass(const CLSID& clsid, Waiter w);
  // "... Its standard error is in <log>" for a description; "" without a log.
  static std::string LogNote(const LaunchedServer& server);
  void RotateServerLogs();
  void LaunchTimedOut(const CLSID& clsid, pid_t pid);
  void FailWaiters(const CLSID& clsid, HRESULT hr, const std::string& description);
  void EndGrace();
  void ExpectedClientGone(int pid);

  void Complete(Completion completion);
  void FlushCompletions();
  // Waiting time a client is told to allow for a pending request.
  int32_t PendingWaitMs(const CLSID* clsid) const;

  Options options_;
  ComPtr<IDispatch> activator_;
  std::map<SessionId, ServiceSession*> sessions_;
  SessionId nextSession_ = 1;
  ClassTable classes_;
  RunningTable running_;
  std::map<CLSID, std::vector<Waiter>> classWaiters_;
  std::map<CLSID, std::vector<Waiter>> runningWaiters_;
  std::map<CLSID, Launch> launches_;
  std::vector<std::unique_ptr<client::ChildProcess>> children_;
  std::map<pid_t, LaunchedServer> launched_;
  std::deque<pid_t> endedServers_;  // the ended ones still kept, oldest first
  std::unique_ptr<QTimer> logCheck_;
  bool inGrace_ = false;
  std::unique_ptr<QTimer> graceTimer_;
  int64_t graceEndsAt_ = 0;  // steady clock, milliseconds
  std::vector<ClientProcess> expected_;
  std::vector<std::unique_ptr<QSocketNotifier>> expectedWatches_;
  std::vector<Completion> completions_;
  bool flushing_ = false;
  bool clientsChangePending_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace activation::service
