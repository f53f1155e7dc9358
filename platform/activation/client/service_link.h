// ServiceLink: this process's connection to the activation service.
//
// It finds the service through activation.ref, starting the service when none answers, attaches
// with the process's agent and a lifeline, and replays what the process has registered (its
// class objects offered to other processes and its running objects), so the service's tables
// always mirror the process's own. When the service lets go of the process (its connection ended:
// the service was killed or stopped), a process that has registrations reconnects at once,
// starting the service again when needed, with a bounded series of attempts; after a deliberate
// stop (the service's ServiceEnding notice) it waits for a new service to publish its
// reference instead. A process without registrations reconnects on its next request.
//
// Requests that the service cannot answer at once (a server being started) are finished by the
// service's Complete call to the agent; the requester waits for it in a nested loop of the
// apartment, bounded by the wait the service announced plus a margin.
//
// Not API: internal to platform/activation. Thread: the apartment's; every function must be
// called there. The link lives for the process; it is reset when a new apartment is made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"

class QFileSystemWatcher;
class QTimer;

namespace rpc {
class CallWait;
class ObjectExporter;
}  // namespace rpc

namespace activation::client {

class ProcessAgent;

// What the service found: a registration or running-object entry, the offering process's agent
// (a standalone reference) and the cookie that agent knows it by.
struct FoundOffer {
  int32_t id = 0;
  std::vector<uint8_t> agent;
  int32_t cookie = 0;
  std::vector<uint8_t> classObject;  // the registration's gate; empty when there is none
};

class ServiceLink {
 public:
  static ServiceLink& Instance();

  // The session, connecting first (and starting the service) when there is none.
  Result<ComPtr<IDispatch>> Session();
  // Whether a session is open now, without connecting.
  bool connected();

  // Calls a session member now, connecting when needed. The waiting notices go first, unless
  // flushNotices is false: a change that no waiting notice bears on (a new running object's
  // entry) does not wait for them.
  HRESULT CallSession(const std::function<HRESULT(IDispatch* session)>& call, bool flushNotices = true);
  // Sends a change to the service a moment later (100 ms), from the event loop, when a session
  // is open; without one nothing is sent (the next connection replays the process's state
  // anyway). Every request sends the waiting notices first, so the service sees changes in order.
  void Notify(std::function<void(IDispatch* session)> notice);
  // Notify from any thread: the notice is handed to the apartment's event loop first.
  static void NotifyFromAnyThread(std::function<void(IDispatch* session)> notice);
  // RevokeActiveObject of cookie as a notice from any thread. The revocations that wait together
  // go in one RevokeActiveObjects call, so objects made and dropped one after the other (one per
  // activation of a part server) cost the service one call per notice delay, not one each.
  static void NotifyRevokedFromAnyThread(DWORD cookie);

  // FindClassObject or FindActiveObject (protocol/service_protocol.h), waiting for a pending answer.
  Result<FoundOffer> Find(DISPID member, const CLSID& clsid, const std::vector<int32_t>& excluded);

  // IsClassServed (protocol/service_protocol.h) of the running service. It never starts the service:
  // without one that answers, no server offers anything through it, and the answer is false.
  Result<bool> IsClassServed(const CLSID& clsid);

  // The proxy of a class-object gate whose reference a FindClassObject answer carried, made on
  // first use and kept while its connection stands, so a later activation of the same
  // registration is one call to its server. Null when the reference cannot be unmarshalled.
  ComPtr<IClassFactory> ClassObjectGate(const std::vector<uint8_t>& reference, HRESULT* failure);
  // Forgets a gate whose use said its process is gone or ending.
  void ForgetClassObjectGate(const std::vector<uint8_t>& reference);
  // The gate through which this process last made an object of clsid, while its connection
  // stands (null otherwise): a later activation of the class calls it without asking the
  // service, and asks the service when it refuses.
  ComPtr<IClassFactory> RecentClassObjectGate(const CLSID& clsid);
  // Forgets the gate RecentClassObjectGate gave, which refused.
  void ForgetRecentClassObjectGate(const CLSID& clsid);
  // Notes that reference's gate made an object of clsid (a kept gate, ClassObjectGate).
  void NoteClassObjectGate(const CLSID& clsid, const std::vector<uint8_t>& reference);

  // Drops the session (tests, and a new apartment).
  void Reset();

 private:
  ServiceLink() = default;

  struct Pending {
    bool done = false;
    bool lost = false;
    HRESULT result = S_OK;
    std::string description;
    FoundOffer found;
    rpc::CallWait* wait = nullptr;
  };

  enum class StartPolicy { kStartWhenNeeded, kNeverStart };
  Result<ComPtr<IDispatch>> Connect(StartPolicy policy);
  Result<void> Replay(IDispatch* session);
  bool SessionOpen() const;
  void CheckApartment();
  void FlushNotices();
  void ScheduleNotices();
  void QueueRevocation(DWORD cookie);
  void SendRevocations(IDispatch* session);

  void OnComplete(int32_t request, HRESULT result, const VARIANT& found, const std::string& description);
  void OnServiceEnding();
  void OnLifelineGone(uint64_t generation);
  void HandleLoss();
  bool HasRegistrations() const;
  void ScheduleReconnect();
  void WatchForService();

  rpc::ObjectExporter* exporter_ = nullptr;
  ComPtr<IDispatch> session_;
  ComPtr<IDispatch> agent_;
  uint64_t generation_ = 0;
  uint64_t sessionGeneration_ = 0;  // the lifeline generation of session_
  bool connecting_ = false;
  bool serviceEnding_ = false;
  int32_t nextRequest_ = 1;
  std::map<int32_t, Pending*> pending_;
  std::map<std::vector<uint8_t>, ComPtr<IClassFactory>> gates_;
  // The gate reference that served the last activation of each class (few classes per process).
  std::vector<std::pair<CLSID, std::vector<uint8_t>>> recentGates_;
  std::vector<std::function<void(IDispatch*)>> notices_;
  std::vector<int32_t> revocations_;  // running objects' cookies, sent with the notices
  bool noticesScheduled_ = false;
  int reconnectAttempt_ = 0;
  std::unique_ptr<QTimer> reconnectTimer_;
  std::unique_ptr<QFileSystemWatcher> watcher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Codes that mean the other side is gone or going, so asking again elsewhere may succeed.
bool IsPeerGone(HRESULT hr);

// RegisterClassObject on the session, with the registration's gate reference when it has one;
// a service that takes only the four first arguments is asked again without it.
HRESULT SendClassRegistration(IDispatch* session, const CLSID& clsid, DWORD cookie, DWORD flags, bool suspended,
                              const std::vector<uint8_t>& gate);

}  // namespace activation::client
