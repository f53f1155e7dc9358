// ObjectExporter: the RPC side of one apartment — its id, its endpoint (a listening Unix socket,
// made on first need), its connections, and its export table of objects that peers hold
// references on.
//
// The process's apartment owns one (apartment.h); tests make several in one process to stand for
// several apartments joined by in-memory transports. Thread: the apartment's. Destroying it
// closes every connection (their peers see them end) and releases every exported object.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"
#include "platform/com/result.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/wait_loop.h"
#include "platform/rpc/internal/stub_manager.h"
#include "platform/rpc/transport.h"

namespace rpc {

class Connection;
class UnixSocketListener;
class ValueReader;
class ValueWriter;

inline constexpr int kDefaultCallTimeoutMs = 30000;

// Object ids 1 to kLastWellKnownObjectId are kept for objects published at a fixed id
// (PublishWellKnown); every other export gets a random id above them.
inline constexpr uint64_t kLastWellKnownObjectId = 0xFFFF;

class ObjectExporter {
 public:
  enum class Listening { kOnFirstExport, kNever };

  explicit ObjectExporter(Listening listening = Listening::kOnFirstExport, GUID id = NewGuid());
  ~ObjectExporter();
  ObjectExporter(const ObjectExporter&) = delete;
  ObjectExporter& operator=(const ObjectExporter&) = delete;

  const GUID& id() const { return id_; }
  // The endpoint's socket path; empty while not listening.
  const std::string& endpoint() const { return endpoint_; }
  // Starts listening when not yet listening.
  Result<void> Listen();

  // Connections. Attach takes a transport whose peer is not yet known (accepted, or one half of
  // a test pair); ConnectionTo reuses an open connection to that apartment or makes one to its
  // endpoint.
  std::shared_ptr<Connection> Attach(std::unique_ptr<Transport> transport, GUID expectedPeer = GUID_NULL);
  // An endpoint of another machine (RemoteApartmentEndpoint, object_ref.h) is reached through
  // the process's remote connector.
  Result<std::shared_ptr<Connection>> ConnectionTo(const GUID& apartmentId, const std::string& endpoint);

  // Opens a link to a route of another machine's entry point and returns it open, waiting on
  // the event loop (never blocking it). Set by the remote-activation code of the process before
  // it first reads a reference of another machine; without one such endpoints are unavailable.
  // thisMachine is this computer's name as references sent to other machines give it (empty:
  // unknown; this machine's apartments are then named by their local paths, as before).
  using RemoteConnector =
      std::function<Result<std::unique_ptr<Transport>>(const std::string& machine, const std::string& route)>;
  static void SetRemoteConnector(RemoteConnector connector, std::string thisMachine = {});

  // The endpoint a reference carries on a connection (docs/wire-protocol.md, "Endpoints across
  // machines"). machine is the connection's other machine (Connection::remoteMachine), empty for
  // a peer of this machine. Going out, an apartment of this machine is named
  // "tls:THIS-MACHINE/apartment:{GUID}" and one of the receiving machine "apartment:{GUID}";
  // coming in, those forms that name this machine become the apartment's local endpoint, and
  // any other endpoint from another machine is reached through that machine's entry point.
  std::string EndpointForPeer(const ObjectRef& ref, const std::string& machine) const;
  std::string EndpointFromPeer(const ObjectRef& ref, const std::string& machine) const;
  // The local endpoint an apartment of this machine has (or would have) by its id.
  static std::string LocalEndpointOf(const GUID& apartmentId);
  std::vector<std::shared_ptr<Connection>> connections() const { return connections_; }
  void OnConnectionClosed(Connection* c);
  // What may bring an incoming call while a call on own waits: the other connections and the
  // listening socket (CallWait::RunOn).
  void CollectWaitSources(const Connection* own, WaitSources* out) const;

  // Export table. An object's id is drawn from the kernel's random source, so that a peer can
  // name only objects whose reference it was handed (docs/wire-protocol.md, "Object ids").
  Result<StubManager*> Export(IUnknown* object);
  // Exports object at the fixed id (1 to kLastWellKnownObjectId) with a marshal hold of the
  // exporter's own, for an object that every peer of the apartment may reach by that id. Fails
  // when the object is exported already or the id is taken.
  Result<ObjectRef> PublishWellKnown(IUnknown* object, REFIID iid, uint64_t id);
  StubManager* FindExport(uint64_t objectId);
  StubManager* FindExportOf(IUnknown* object);
  // Removes the export when no peer and no marshal hold has a reference left.
  void ReleaseIfUnused(StubManager* stub);
  void DropRefs(Connection* c, uint64_t objectId, uint32_t count);
  void DropAllRefs(Connection* c);
  // The reference to the interface iid of a local object, for the wire.
  Result<ObjectRef> RefFor(IUnknown* object, REFIID iid, StubManager** stub);

  // Serves one incoming CALL for connection c (argument list in `in`, results to `out`).
  HRESULT ServeCall(Connection* c, const CallHeader& header, ValueReader& in, ValueWriter& out);

  // Standalone references (marshal.h).
  HRESULT MarshalToBytes(REFIID iid, IUnknown* object, std::vector<uint8_t>* out);
  HRESULT UnmarshalFromBytes(std::span<const uint8_t> bytes, REFIID iid, void** out);
  HRESULT ReleaseMarshalData(std::span<const uint8_t> bytes);
  HRESULT Disconnect(IUnknown* object);

  // References held from outside the apartment: peers' references and marshal holds.
  uint64_t ExternalReferences() const;
  size_t exportCount() const { return byId_.size(); }
  // Called (from the event loop) each time the count of external references drops to zero.
  void SetNoExternalReferencesHook(std::function<void()> hook) { noExternalHook_ = std::move(hook); }

  // Call chains (docs/wire-protocol.md, "Call chains"; the rule in apartment.h).
  // The chain of a call made now: the innermost served call's, else a new one that it starts.
  uint64_t ChainForOutgoingCall(bool* startsChain);
  // True when an incoming call must wait until no call is being served.
  bool MustHold(const CallHeader& h) const { return h.startsChain && (!serving_.empty() || !held_.empty()); }
  // Queues a CALL frame of c that MustHold; it is served once no call is being served.
  void Hold(std::shared_ptr<Connection> c, Frame frame);
  // Frames queued for c are dropped (its connection closed).
  void DropHeldOf(const Connection* c);
  size_t heldCalls() const { return held_.size(); }
  // Around serving one incoming call of the chain (0: a call without a chain, given a new one).
  // The end, once the reply is sent, serves the held calls when it empties the stack.
  void BeginServing(uint64_t chain);
  void EndServing();
  size_t servingDepth() const { return serving_.size(); }
  // Expires with the exporter (an apartment may end inside a call it serves).
  std::weak_ptr<bool> aliveToken() const { return alive_; }

  int callTimeoutMs() const { return callTimeoutMs_; }
  void setCallTimeoutMs(int ms) { callTimeoutMs_ = ms; }

  // A reference of a third apartment that goes out in a REPLY carries no reference, and the
  // receiver takes its own at the exporter only after the reply has arrived (rule 6), so the
  // stub's proxy is kept for the receiver until then. How long:
  enum class HandOverHold {
    // Until the reply's connection closes, and at most one call deadline.
    kCallDeadline,
    // Until the reply's connection closes: for peers that close the connection once they hold
    // their own reference, however long taking it lasts (the remote activation link).
    kUntilConnectionCloses,
  };
  void SetHandOverHold(HandOverHold hold) { handOverHold_ = hold; }
  // Keeps proxy (a proxy of another connection) for the receiver on c.
  void HoldHandOver(const Connection* c, ComPtr<IUnknown> proxy);
  // Keeps proxy, a proxy of c's peer going back to it in a REPLY (rule 5), until the reply has
  // been sent: a stub lets go of its results before, and the RELEASE must not overtake the reply.
  void HoldUntilReplySent(const Connection* c, ComPtr<IUnknown> proxy);
  size_t handOverHolds() const { return handOvers_.size(); }

 private:
  struct HandOver {
    uint64_t id;
    const Connection* connection;
    ComPtr<IUnknown> proxy;
  };

  Result<StubManager*> ExportAt(IUnknown* object, uint64_t fixedId);
  uint64_t NewObjectId();
  void Remove(StubManager* stub);
  void CheckNoExternalReferences();
  // Lets go of the hand-over holds for which pred is true (after they are out of the table).
  template <typename Pred>
  void ReleaseHandOvers(Pred pred);
  void ReleaseHandOverLater(uint64_t id, int ms);

  struct HeldCall {
    std::shared_ptr<Connection> connection;
    Frame frame;
  };
  uint64_t NewChainId();
  void ServeHeldCalls();

  GUID id_;
  Listening listening_;
  // The chains of the incoming calls being served, innermost last.
  std::vector<uint64_t> serving_;
  std::deque<HeldCall> held_;
  bool servingHeld_ = false;
  bool heldPosted_ = false;
  std::string endpoint_;
  std::unique_ptr<UnixSocketListener> listener_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // Random words for object ids, drawn from the kernel a batch at a time.
  uint64_t idPool_[32];
  size_t idPoolLeft_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<StubManager>> byId_;
  std::unordered_map<IUnknown*, StubManager*> byIdentity_;
  std::function<void()> noExternalHook_;
  int callTimeoutMs_ = kDefaultCallTimeoutMs;
  HandOverHold handOverHold_ = HandOverHold::kCallDeadline;
  std::vector<HandOver> handOvers_;
  uint64_t nextHandOverId_ = 1;
  bool hadExternal_ = false;
  // Expires with the exporter, so callbacks queued on the event loop can tell it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rpc
