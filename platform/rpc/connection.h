// Connection: one link between this apartment and a peer apartment over a transport.
//
// It speaks the wire protocol (docs/wire-protocol.md): the HELLO exchange, outgoing calls and
// their replies (the outstanding-call table), incoming calls served through the apartment's
// export table, RELEASE, PING and GOODBYE. It keeps the per-connection tables: the calls this side
// waits for, and the proxies of the peer's objects (the import table). The export table with the
// per-connection reference counts lives in the ObjectExporter.
//
// Thread: the apartment's. Incoming frames are handled one at a time in arrival order; a handler
// that waits in an outgoing call lets the nested loop handle later frames, so calls nest but
// never run at the same time. Lifetime: shared; the exporter holds it while it is open, and calls
// in progress and proxies hold it too. After it has closed it sends nothing, every waiting call
// has failed with RPC_E_DISCONNECTED, its peer's references on exported objects are released,
// and its proxies fail at once.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rpc/current_caller.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/internal/value_codec.h"
#include "platform/rpc/wait_loop.h"

namespace rpc {

class ObjectExporter;
class ProxyManager;

inline constexpr int kMaxCallDepth = 64;

// The frames of a reply that travels in several (docs/wire-protocol.md, "Messages in several
// frames") as they arrive, read by the waiting call's results as a WireSource: each piece is
// decoded and freed while later ones come.
class ReplyPieces final : public WireSource {
 public:
  ReplyPieces(uint32_t callId, size_t accepted, int timeoutMs)
      : callId_(callId), accepted_(accepted), timeoutMs_(timeoutMs) {}
  bool More(std::span<const uint8_t>* piece) override;
  size_t allowance() const override { return queued_ + (done_ ? 0 : accepted_ - std::min(accepted_, received_)); }
  HRESULT failure() const override { return failure_; }

  uint32_t callId() const { return callId_; }
  bool done() const { return done_; }
  // The connection's side.
  void Add(std::vector<uint8_t> body, size_t offset, bool last);
  void End(HRESULT failure);
  // The reader has gone: later pieces are dropped as they come.
  void Drop();

 private:
  void WakeReader();

  uint32_t callId_;
  size_t accepted_;
  int timeoutMs_;
  size_t received_ = 0;
  size_t queued_ = 0;  // bytes arrived and not yet handed to the reader
  bool done_ = false;
  bool dropped_ = false;
  HRESULT failure_ = S_OK;
  struct Piece {
    std::vector<uint8_t> body;
    size_t offset;
  };
  std::deque<Piece> pieces_;
  std::vector<uint8_t> current_, previous_;
  CallWait* reader_ = nullptr;
};

// The largest reply this process accepts in a sequence of frames.
size_t MaxReplyBytes();

class Connection final : public TransportClient, public std::enable_shared_from_this<Connection> {
 public:
  // expectedPeer, when not GUID_NULL, is the apartment the HELLO must come from.
  Connection(ObjectExporter* exporter, std::unique_ptr<Transport> transport, GUID expectedPeer = GUID_NULL);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends HELLO and starts receiving.
  void Start();
  bool IsOpen() const { return state_ != State::kClosed; }
  bool helloReceived() const { return state_ == State::kOpen; }
  // The peer's apartment id (the expected one until its HELLO has arrived).
  const GUID& peerId() const { return peerId_; }
  const std::string& peerEndpoint() const { return peerEndpoint_; }
  ObjectExporter* exporter() const { return exporter_; }
  Transport* transport() const { return transport_.get(); }
  // The machine at the other end when this connection runs over a link to another machine's
  // entry point; empty for a local peer. The endpoints of references that cross such a
  // connection name their machines (ObjectExporter::EndpointForPeer, EndpointFromPeer).
  void SetRemoteMachine(std::string machine) { remoteMachine_ = std::move(machine); }
  const std::string& remoteMachine() const { return remoteMachine_; }
  // Who the peer's calls are made for (current_caller.h): set by the side that admitted a link
  // from another machine, before the event loop runs; an empty account is a local caller.
  void SetCaller(Caller caller) { caller_ = std::move(caller); }
  const Caller& caller() const { return caller_; }

  // Sends GOODBYE and closes. Idempotent.
  void Close(HRESULT reason, const std::string& text);

  // Outgoing calls.
  uint32_t AllocateCallId() { return nextCallId_++; }
  // Proxies belong to the apartment's thread; a call from any other fails with
  // RPC_E_WRONG_THREAD.
  bool OnOwnThread() const { return std::this_thread::get_id() == thread_; }
  // Sends a finished CALL frame and waits for its reply. On a reply: S_OK with the reply header,
  // and the body with the reader positioned at the results. Otherwise the channel's failure.
  // A reply that continues in more frames comes with *pieces, the source of the rest.
  HRESULT SendCallAndWait(uint32_t callId, std::vector<uint8_t> frame, ReplyHeader* header, std::vector<uint8_t>* body,
                          size_t* resultsOffset, std::shared_ptr<ReplyPieces>* pieces = nullptr);
  // Sends a finished CALL frame that nobody waits for: its reply is dropped when it comes, as the
  // late reply of a call that timed out is. Returns once the frame is in the peer's socket (at
  // most the call timeout), so whatever this process sends afterwards, on any connection,
  // reaches its peer after it (unless it waits behind a reply in pieces on this connection). To
  // a peer that takes calls without a reply it carries kCallNoReply and is never answered.
  HRESULT SendCallWithoutWaiting(std::vector<uint8_t> frame);
  // One-way PING; the PONG is counted in pongsReceived().
  void SendPing(uint64_t nonce);
  int pongsReceived() const { return pongs_; }

  // Object references through this connection (used by WriteContext and the value codec).
  // inReply: the reference goes out in a REPLY, after which the stub lets go of its own.
  HRESULT WriteObject(WireWriter* w, IUnknown* p, REFIID iid, std::vector<uint64_t>* credits, bool inReply = false);
  HRESULT ReadObject(WireReader* r, REFIID wanted, void** out);
  void UndoCredits(const std::vector<uint64_t>& credits);
  // A proxy of this connection for ref, with one more remote reference (the caller has one).
  HRESULT ImportProxy(const ObjectRef& ref, uint32_t remoteRefs, REFIID wanted, void** out);
  // A proxy for a reference that carried no reference of its own (a standalone or third-party
  // one): takes one at the exporter with RemAddRef first.
  HRESULT ImportWithAddRef(const ObjectRef& ref, REFIID wanted, void** out);

  // Called by a ProxyManager of this connection as it goes away.
  void OnProxyDestroyed(ProxyManager* manager);
  // Called by the outgoing call whose reply this connection delivered, once it has read the
  // results: RELEASEs that arrived after a reply wait for it, since the reply may name an object
  // of ours that those take the peer's last references off (rule 5).
  void OnReplyDecoded();
  // True once the peer has said it knows call chains: its CALLs then carry them, and ours too.
  bool peerKnowsChains() const { return peerKnowsChains_; }
  // Serves a CALL that the exporter held (docs/wire-protocol.md, "Call chains").
  void ServeHeldCall(Frame& frame);
  size_t importCount() const { return imports_.size(); }
  size_t outstandingCalls() const { return outstanding_.size(); }
  std::string Describe() const;

 private:
  enum class State { kAwaitingHello, kOpen, kClosed };
  struct PendingCall {
    CallWait wait;
    bool replied = false;
    ReplyHeader header;
    std::vector<uint8_t> body;
    size_t resultsOffset = 0;
    std::shared_ptr<ReplyPieces> pieces;
  };

  // TransportClient
  void OnTransportBytes(std::span<const uint8_t> bytes) override;
  void OnTransportClosed(HRESULT reason) override;

  void Pump();
  void Handle(Frame& frame);
  void HandleHello(const Frame& frame);
  void HandleCall(Frame& frame);
  void ServeCall(Frame& frame);
  void ApplyHeldReleases();
  void HandleReply(Frame& frame);
  void HandleRelease(const Frame& frame);
  void HandleMore(Frame& frame);
  // Sends a reply body that is too large for one frame as a sequence of frames.
  void SendInPieces(std::vector<uint8_t> frame, uint32_t callId);
  // The reply being written has begun to go out in pieces: sends what is written and makes
  // room for the next piece.
  HRESULT SendPiece(WireWriter* w, uint32_t callId, bool first, bool last);
  void ProtocolViolation(const std::string& why);
  void Send(std::vector<uint8_t> frame);
  // RELEASE frames for the entries queued while frames were being handled.
  std::vector<uint8_t> TakeQueuedReleases();
  void ShutDown(HRESULT reason);

  ObjectExporter* exporter_;
  std::thread::id thread_ = std::this_thread::get_id();  // the apartment's
  std::unique_ptr<Transport> transport_;
  State state_ = State::kAwaitingHello;
  GUID peerId_;
  std::string peerEndpoint_;
  FrameAssembler assembler_;
  std::deque<Frame> inbox_;
  uint32_t nextCallId_ = 1;
  std::map<uint32_t, PendingCall*> outstanding_;
  std::unordered_map<uint64_t, ProxyManager*> imports_;
  int undecodedReplies_ = 0;
  std::vector<ReleaseEntry> heldReleases_;
  // Proxies that go while this connection's frames are handled (a call's arguments, freed after
  // the call) send their RELEASE with the next frame, in the same write, or when the handling
  // ends: the peer sees the frames in the same order, in fewer writes and wake-ups.
  int pumping_ = 0;
  std::vector<ReleaseEntry> queuedReleases_;
  int pongs_ = 0;
  bool peerKnowsChains_ = false;
  bool peerTakesQuietCalls_ = false;
  // Calls of this connection that the exporter holds; RELEASEs wait behind them.
  int heldCalls_ = 0;
  std::string remoteMachine_;
  Caller caller_;
  // The reply arriving in several frames: no other frame may come until it ends.
  std::shared_ptr<ReplyPieces> incoming_;
  // While a reply goes out in pieces nothing else may go between them: other frames wait here.
  bool sendingPieces_ = false;
  std::vector<std::vector<uint8_t>> heldFrames_;
  void SendPieceFrame(std::vector<uint8_t> frame, bool last);
};

}  // namespace rpc
