#include "platform/rpc/connection.h"

#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

#include "platform/automation/error_info.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/internal/outgoing_call.h"
#include "platform/rpc/proxy_manager.h"

namespace rpc {

namespace {

// A reply's error information, read from the server thread's error information object.
std::optional<WireErrorInfo> TakeThreadErrorInfo() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return std::nullopt;
  WireErrorInfo e;
  info->GetGUID(&e.iid);
  BSTR s = nullptr;
  if (SUCCEEDED(info->GetSource(&s))) e.source.assign(BstrView(s));
  SysFreeString(s);
  s = nullptr;
  if (SUCCEEDED(info->GetDescription(&s))) e.description.assign(BstrView(s));
  SysFreeString(s);
  s = nullptr;
  if (SUCCEEDED(info->GetHelpFile(&s))) e.helpFile.assign(BstrView(s));
  SysFreeString(s);
  DWORD context = 0;
  if (SUCCEEDED(info->GetHelpContext(&context))) e.helpContext = context;
  return e;
}

// Reads the frames' values for an incoming call and for late replies; object references arrive
// through the connection, none are written.
class ReadContext final : public ObjectMarshalContext {
 public:
  explicit ReadContext(Connection* c) : c_(c) {}
  HRESULT WriteObject(WireWriter*, IUnknown*, REFIID) override { return E_UNEXPECTED; }
  HRESULT ReadObject(WireReader* r, REFIID wanted, void** out) override { return c_->ReadObject(r, wanted, out); }

 private:
  Connection* c_;
};

// Pieces of a reply beyond what one frame holds are cut at this size.
constexpr size_t kPieceBytes = 1u << 20;
// A sender waits before it writes the next piece while more than this is queued for the peer.
constexpr size_t kQueuedPiecesBytes = 4 * kPieceBytes;
// A reply at least this large gives its memory back once it has gone.
constexpr size_t kLargeReplyBytes = 16u << 20;

void GiveMemoryBack() {
  ReleaseSpareBuffers();
  ::malloc_trim(0);
}

}  // namespace

size_t MaxReplyBytes() {
  if (const char* text = std::getenv("VANTORO_MAX_REPLY_BYTES")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end != text && *end == 0 && v > 0) return static_cast<size_t>(v);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const size_t quarter = pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize) : 0;
  return std::max<size_t>(quarter, kMaxFrameBody);
}

bool ReplyPieces::More(std::span<const uint8_t>* piece) {
  // The piece before the one handed out last may still be read from; older ones are done.
  RecycleBuffer(std::move(previous_));
  previous_ = std::move(current_);
  current_ = {};
  for (;;) {
    if (!pieces_.empty()) {
      current_ = std::move(pieces_.front().body);
      const size_t offset = pieces_.front().offset;
      pieces_.pop_front();
      queued_ -= current_.size() - offset;
      *piece = std::span<const uint8_t>(current_).subspan(offset);
      return true;
    }
    if (done_ || dropped_) return false;
    CallWait wait;
    reader_ = &wait;
    const bool woken = wait.Run(timeoutMs_);
    reader_ = nullptr;
    if (!woken && pieces_.empty() && !done_) {
      failure_ = RPC_E_TIMEOUT;
      Drop();
      return false;
    }
  }
}

void ReplyPieces::WakeReader() {
  if (reader_) reader_->Wake();
}

void ReplyPieces::Add(std::vector<uint8_t> body, size_t offset, bool last) {
  if (last) done_ = true;
  if (!dropped_) {
    received_ += body.size() - offset;
    if (received_ > accepted_) {
      failure_ = E_OUTOFMEMORY;
      Drop();
    } else {
      queued_ += body.size() - offset;
      pieces_.push_back(Piece{std::move(body), offset});
    }
  }
  WakeReader();
}

void ReplyPieces::End(HRESULT failure) {
  if (!done_ && SUCCEEDED(failure_)) failure_ = failure;
  done_ = true;
  pieces_.clear();
  queued_ = 0;
  WakeReader();
}

void ReplyPieces::Drop() {
  dropped_ = true;
  pieces_.clear();
  queued_ = 0;
}

Connection::Connection(ObjectExporter* exporter, std::unique_ptr<Transport> transport, GUID expectedPeer)
    : exporter_(exporter), transport_(std::move(transport)), peerId_(expectedPeer) {}

Connection::~Connection() {
  if (transport_) {
    transport_->SetClient(nullptr);
    transport_->Close();
  }
}

std::string Connection::Describe() const {
  return (transport_ ? transport_->Describe() : std::string("closed")) + " peer " + GuidToString(peerId_);
}

void Connection::Start() {
  transport_->SetClient(this);
  HelloMessage hello;
  hello.apartmentId = exporter_->id();
  hello.processId = static_cast<uint32_t>(::getpid());
  hello.endpoint = exporter_->endpoint();
  Send(EncodeHello(hello));
  // Says that this side knows call chains; a peer that does not only answers the PING.
  Send(EncodePing(FrameKind::kPing, kChainsNonce));
  // And that it takes calls that want no reply.
  Send(EncodePing(FrameKind::kPing, kQuietCallsNonce));
}

void Connection::Send(std::vector<uint8_t> frame) {
  if (state_ == State::kClosed) return;
  // The pieces of a long reply go out back to back; whatever else is sent meanwhile follows them.
  if (sendingPieces_) {
    heldFrames_.push_back(std::move(frame));
    return;
  }
  if (!queuedReleases_.empty()) {
    std::vector<uint8_t> bytes = TakeQueuedReleases();
    // A small frame joins the releases before it in one write; a large one is not copied.
    constexpr size_t kJoinLimit = 64 * 1024;
    if (frame.size() <= kJoinLimit) {
      bytes.insert(bytes.end(), frame.begin(), frame.end());
      RecycleBuffer(std::move(frame));
      transport_->Send(std::move(bytes));
      return;
    }
    transport_->Send(std::move(bytes));
  }
  transport_->Send(std::move(frame));
}

std::vector<uint8_t> Connection::TakeQueuedReleases() {
  std::vector<uint8_t> bytes;
  std::span<const ReleaseEntry> left(queuedReleases_);
  while (!left.empty()) {
    const size_t n = std::min<size_t>(left.size(), kMaxReleaseEntries);
    std::vector<uint8_t> one = EncodeRelease(left.first(n));
    bytes.insert(bytes.end(), one.begin(), one.end());
    left = left.subspan(n);
  }
  queuedReleases_.clear();
  return bytes;
}

void Connection::SendPieceFrame(std::vector<uint8_t> frame, bool last) {
  if (state_ == State::kClosed) return;
  sendingPieces_ = !last;
  transport_->Send(std::move(frame));
  if (last) {
    std::vector<std::vector<uint8_t>> held = std::move(heldFrames_);
    heldFrames_.clear();
    for (std::vector<uint8_t>& f : held) Send(std::move(f));
  }
}

void Connection::SendPing(uint64_t nonce) { Send(EncodePing(FrameKind::kPing, nonce)); }

void Connection::Close(HRESULT reason, const std::string& text) {
  if (state_ == State::kClosed) return;
  sendingPieces_ = false;
  heldFrames_.clear();
  Send(EncodeGoodbye(GoodbyeMessage{reason, text}));
  ShutDown(reason);
}

void Connection::ProtocolViolation(const std::string& why) {
  (void)why;
  Close(RPC_E_INVALID_DATA, why);
}

void Connection::OnTransportClosed(HRESULT reason) { ShutDown(reason); }

void Connection::ShutDown(HRESULT reason) {
  if (state_ == State::kClosed) return;
  (void)reason;
  state_ = State::kClosed;
  // Keep this alive until the end of the function: the exporter drops its reference below.
  std::shared_ptr<Connection> self = shared_from_this();
  transport_->SetClient(nullptr);
  transport_->Close();
  inbox_.clear();
  queuedReleases_.clear();
  if (incoming_) {
    incoming_->End(RPC_E_DISCONNECTED);
    incoming_.reset();
  }
  exporter_->DropHeldOf(this);
  heldCalls_ = 0;
  // Every waiting call fails at once.
  for (auto& [id, pending] : outstanding_) pending->wait.Wake();
  // Proxies of the peer's objects fail from now on; they stay until their holders let go.
  for (auto& [id, manager] : imports_) manager->OnConnectionClosed();
  imports_.clear();
  heldReleases_.clear();
  // The peer's references on our objects are released at once.
  exporter_->DropAllRefs(this);
  exporter_->OnConnectionClosed(this);
}

void Connection::OnTransportBytes(std::span<const uint8_t> bytes) {
  if (state_ == State::kClosed) return;
  std::shared_ptr<Connection> self = shared_from_this();
  assembler_.Append(bytes);
  for (;;) {
    Frame frame;
    FrameAssembler::Status status = assembler_.Next(&frame);
    if (status == FrameAssembler::Status::kNeedMore) break;
    if (status == FrameAssembler::Status::kError) {
      ProtocolViolation(assembler_.error());
      return;
    }
    inbox_.push_back(std::move(frame));
  }
  Pump();
}

void Connection::Pump() {
  // Frames are taken off the queue before they are handled: a handler that runs a nested loop
  // lets the next frames be handled inside it, still in arrival order.
  ++pumping_;
  while (state_ != State::kClosed && !inbox_.empty()) {
    Frame frame = std::move(inbox_.front());
    inbox_.pop_front();
    Handle(frame);
    // A large body that no reply took over serves the next large frame.
    RecycleBuffer(std::move(frame.body));
  }
  if (--pumping_ == 0 && !queuedReleases_.empty() && state_ != State::kClosed && !sendingPieces_)
    transport_->Send(TakeQueuedReleases());
}

void Connection::Handle(Frame& frame) {
  if (frame.flags != 0 && frame.kind != FrameKind::kReply && frame.kind != FrameKind::kMore)
    return ProtocolViolation("frame flags on a frame that does not continue");
  if (state_ == State::kAwaitingHello) {
    if (frame.kind != FrameKind::kHello) return ProtocolViolation("a frame before HELLO");
    return HandleHello(frame);
  }
  if (incoming_ && frame.kind != FrameKind::kMore) return ProtocolViolation("a frame inside a reply in several frames");
  switch (frame.kind) {
    case FrameKind::kMore:
      return HandleMore(frame);
    case FrameKind::kHello:
      return ProtocolViolation("a second HELLO");
    case FrameKind::kCall:
      return HandleCall(frame);
    case FrameKind::kReply:
      return HandleReply(frame);
    case FrameKind::kRelease:
      return HandleRelease(frame);
    case FrameKind::kPing: {
      Result<uint64_t> nonce = DecodePing(frame.body);
      if (!nonce) return ProtocolViolation(nonce.error().message);
      if (nonce.value() == kChainsNonce) peerKnowsChains_ = true;
      if (nonce.value() == kQuietCallsNonce) peerTakesQuietCalls_ = true;
      return Send(EncodePing(FrameKind::kPong, nonce.value()));
    }
    case FrameKind::kPong: {
      Result<uint64_t> nonce = DecodePing(frame.body);
      if (!nonce) return ProtocolViolation(nonce.error().message);
      if (nonce.value() != kChainsNonce && nonce.value() != kQuietCallsNonce) ++pongs_;
      return;
    }
    case FrameKind::kGoodbye:
      return ShutDown(RPC_E_DISCONNECTED);
  }
}

void Connection::HandleHello(const Frame& frame) {
  Result<HelloMessage> hello = DecodeHello(frame.body);
  if (!hello) return ProtocolViolation(hello.error().message);
  const HelloMessage& m = hello.value();
  if (m.magic != kHelloMagic || m.version != kProtocolVersion) return ProtocolViolation("unsupported protocol");
  if (m.apartmentId == exporter_->id()) return ProtocolViolation("a connection to the own apartment");
  if (peerId_ != GUID_NULL && m.apartmentId != peerId_) return ProtocolViolation("HELLO from an unexpected apartment");
  peerId_ = m.apartmentId;
  peerEndpoint_ = m.endpoint;
  state_ = State::kOpen;
}

void Connection::HandleCall(Frame& frame) {
  WireReader r(frame.body);
  CallHeader h;
  if (!DecodeCallHeader(&r, &h)) return ProtocolViolation("malformed CALL");
  if (exporter_->MustHold(h)) {
    ++heldCalls_;
    exporter_->Hold(shared_from_this(), std::move(frame));
    return;
  }
  ServeCall(frame);
}

void Connection::ServeHeldCall(Frame& frame) {
  if (state_ == State::kClosed) return;
  std::shared_ptr<Connection> self = shared_from_this();
  --heldCalls_;
  ServeCall(frame);
  RecycleBuffer(std::move(frame.body));
  ApplyHeldReleases();
}

void Connection::ServeCall(Frame& frame) {
  std::shared_ptr<Connection> self = shared_from_this();
  WireReader r(frame.body);
  CallHeader h;
  if (!DecodeCallHeader(&r, &h)) return ProtocolViolation("malformed CALL");
  ReadContext readContext(this);
  ValueReader in(&r, &readContext);
  if (!r.ok()) return ProtocolViolation("malformed CALL values");

  // The results are written straight into the reply frame, behind a header without error
  // information; the rare reply that carries some is put together again below.
  WireWriter reply;
  BeginReply(&reply, ReplyHeader{h.callId, S_OK, std::nullopt});
  const size_t resultsAt = reply.size();
  WriteContext writeContext(this, WriteContext::Direction::kReply);
  ValueWriter out(&reply, &writeContext);
  // A large result may go out in pieces while it is written (docs/wire-protocol.md, "Messages in
  // several frames"): the header already says S_OK without error information, which is what
  // such a reply must say; a failure after the first piece abandons it.
  bool inPieces = false;
  if (!h.noReply) {
    out.AllowPieces(kPieceBytes, [&](WireWriter* w) {
      HRESULT sent = SendPiece(w, h.callId, !inPieces, false);
      inPieces = true;
      return sent;
    });
  }
  StreamedResultScope streamedResults(&out);
  // The served call is on the apartment's stack until its reply is sent, so that calls held
  // meanwhile run after the reply.
  struct Serving {
    ObjectExporter* exporter;
    std::weak_ptr<bool> alive;
    ~Serving() {
      if (!alive.expired()) exporter->EndServing();
    }
  } serving{exporter_, exporter_->aliveToken()};
  exporter_->BeginServing(h.chain);
  HRESULT hr;
  {
    CallerScope callerScope(caller_.account.empty() ? nullptr : &caller_);
    hr = exporter_->ServeCall(this, h, in, out);
  }
  in.DiscardRest();
  std::optional<WireErrorInfo> errorInfo;
  if (FAILED(hr)) errorInfo = TakeThreadErrorInfo();
  HRESULT writeResult = out.Finish();
  if (state_ == State::kClosed || h.noReply) {
    // Nobody reads a reply to a call that wants none: the references its results hold go back.
    writeContext.Undo();
    return;
  }
  if (inPieces) {
    if (SUCCEEDED(writeResult) && FAILED(hr)) writeResult = hr;
    if (FAILED(writeResult)) {
      WireWriter abandon;
      abandon.Restart(kFrameHeaderSize);
      abandon.U32(h.callId);
      abandon.I32(writeResult);
      SendPieceFrame(FinishFrame(&abandon, FrameKind::kMore, kFrameAbandoned), true);
    } else {
      SendPiece(&reply, h.callId, false, true);
    }
    GiveMemoryBack();
    return;
  }
  if (FAILED(writeResult)) {
    // The results could not be written: the object's own result is replaced by the failure, and
    // no references travel.
    writeContext.Undo();
    BeginReply(&reply, ReplyHeader{h.callId, writeResult, std::nullopt});
    reply.U16(0);
  } else if (errorInfo) {
    WireWriter withInfo;
    BeginReply(&withInfo, ReplyHeader{h.callId, hr, errorInfo});
    withInfo.Bytes(reply.data() + resultsAt, reply.size() - resultsAt);
    reply = std::move(withInfo);
    writeContext.Commit();
  } else {
    PatchReplyResult(&reply, hr);
    writeContext.Commit();
  }
  std::vector<uint8_t> bytes = FinishFrame(&reply, FrameKind::kReply);
  const size_t bodyBytes = bytes.size() - kFrameHeaderSize;
  if (bodyBytes > kMaxFrameBody && SUCCEEDED(hr) && !errorInfo && !out.wroteObject()) {
    // Results built whole that do not fit in a frame (and carry no references) go in pieces.
    SendInPieces(std::move(bytes), h.callId);
    GiveMemoryBack();
    return;
  }
  if (bodyBytes > kMaxFrameBody) {
    RecycleBuffer(std::move(bytes));
    WireWriter tooBig;
    BeginReply(&tooBig, ReplyHeader{h.callId, E_OUTOFMEMORY, std::nullopt});
    tooBig.U16(0);
    bytes = FinishFrame(&tooBig, FrameKind::kReply);
  }
  Send(std::move(bytes));
  if (bodyBytes >= kLargeReplyBytes) GiveMemoryBack();
}

HRESULT Connection::SendPiece(WireWriter* w, uint32_t callId, bool first, bool last) {
  if (state_ == State::kClosed) return RPC_E_DISCONNECTED;
  const uint8_t flags = last ? 0 : kFrameContinued;
  SendPieceFrame(FinishFrame(w, first ? FrameKind::kReply : FrameKind::kMore, flags), last);
  if (last) return S_OK;
  w->Restart(kFrameHeaderSize);
  w->U32(callId);
  // The peer reads while this side writes; it is not written ahead of without bound.
  HRESULT drained = transport_ ? transport_->Drain(kQueuedPiecesBytes, exporter_->callTimeoutMs()) : S_OK;
  if (FAILED(drained)) {
    Close(drained, "the peer does not read the reply");
    return RPC_E_DISCONNECTED;
  }
  return state_ == State::kClosed ? RPC_E_DISCONNECTED : S_OK;
}

void Connection::SendInPieces(std::vector<uint8_t> frame, uint32_t callId) {
  const uint8_t* body = frame.data() + kFrameHeaderSize;
  const size_t total = frame.size() - kFrameHeaderSize;
  size_t at = 0;
  bool first = true;
  while (at < total && state_ != State::kClosed) {
    const size_t room = first ? kPieceBytes : kPieceBytes - 4;
    const size_t n = std::min(room, total - at);
    const bool last = at + n == total;
    WireWriter w;
    w.Restart(kFrameHeaderSize);
    if (!first) w.U32(callId);
    w.Bytes(body + at, n);
    at += n;
    SendPieceFrame(FinishFrame(&w, first ? FrameKind::kReply : FrameKind::kMore, last ? 0 : kFrameContinued), last);
    first = false;
    if (!last && transport_ && FAILED(transport_->Drain(kQueuedPiecesBytes, exporter_->callTimeoutMs()))) {
      Close(RPC_E_TIMEOUT, "the peer does not read the reply");
      break;
    }
  }
  RecycleBuffer(std::move(frame));
}

void Connection::HandleReply(Frame& frame) {
  WireReader r(frame.body);
  ReplyHeader h;
  if (!DecodeReplyHeader(&r, &h)) return ProtocolViolation("malformed REPLY");
  size_t offset = frame.body.size() - r.remaining();
  auto it = outstanding_.find(h.callId);
  std::shared_ptr<ReplyPieces> pieces;
  if (frame.flags & kFrameContinued) {
    // Only a successful reply without error information continues (it carries no references).
    if (h.result < 0 || h.errorInfo) return ProtocolViolation("a failed REPLY in several frames");
    pieces = std::make_shared<ReplyPieces>(h.callId, MaxReplyBytes(), exporter_->callTimeoutMs());
    incoming_ = pieces;
  }
  if (it == outstanding_.end()) {
    if (h.callId >= nextCallId_) return ProtocolViolation("REPLY to a call never made");
    if (pieces) {
      // The late reply of a call that timed out, in several frames: they carry no references.
      pieces->Drop();
      return;
    }
    // The late reply of a call that timed out: release what it carries.
    ReadContext readContext(this);
    ValueReader values(&r, &readContext);
    values.DiscardRest();
    return;
  }
  PendingCall* pending = it->second;
  outstanding_.erase(it);
  pending->replied = true;
  ++undecodedReplies_;
  pending->header = std::move(h);
  pending->body = std::move(frame.body);
  pending->resultsOffset = offset;
  pending->pieces = std::move(pieces);
  pending->wait.Wake();
}

void Connection::HandleMore(Frame& frame) {
  if (!incoming_) return ProtocolViolation("MORE without a REPLY in several frames");
  WireReader r(frame.body);
  uint32_t callId = 0;
  if (!r.U32(&callId) || callId != incoming_->callId()) return ProtocolViolation("MORE of another call");
  std::shared_ptr<ReplyPieces> pieces = incoming_;
  if (frame.flags & kFrameAbandoned) {
    int32_t result = 0;
    if (!r.I32(&result) || !r.AtEnd() || result >= 0) return ProtocolViolation("malformed MORE");
    incoming_.reset();
    return pieces->End(result);
  }
  const bool last = (frame.flags & kFrameContinued) == 0;
  if (last) incoming_.reset();
  pieces->Add(std::move(frame.body), 4, last);
}

void Connection::HandleRelease(const Frame& frame) {
  Result<std::vector<ReleaseEntry>> entries = DecodeRelease(frame.body);
  if (!entries) return ProtocolViolation(entries.error().message);
  std::shared_ptr<Connection> self = shared_from_this();
  if (undecodedReplies_ > 0 || heldCalls_ > 0) {
    heldReleases_.insert(heldReleases_.end(), entries.value().begin(), entries.value().end());
    return;
  }
  for (const ReleaseEntry& e : entries.value()) exporter_->DropRefs(this, e.objectId, e.count);
}

void Connection::OnReplyDecoded() {
  if (undecodedReplies_ > 0) --undecodedReplies_;
  ApplyHeldReleases();
}

void Connection::ApplyHeldReleases() {
  if (undecodedReplies_ > 0 || heldCalls_ > 0 || heldReleases_.empty() || state_ == State::kClosed) return;
  std::shared_ptr<Connection> self = shared_from_this();
  std::vector<ReleaseEntry> entries = std::move(heldReleases_);
  heldReleases_.clear();
  for (const ReleaseEntry& e : entries) exporter_->DropRefs(this, e.objectId, e.count);
}

HRESULT Connection::SendCallAndWait(uint32_t callId, std::vector<uint8_t> frame, ReplyHeader* header,
                                    std::vector<uint8_t>* body, size_t* resultsOffset,
                                    std::shared_ptr<ReplyPieces>* pieces) {
  if (state_ == State::kClosed) return RPC_E_DISCONNECTED;
  if (frame.size() - kFrameHeaderSize > kMaxFrameBody) return E_OUTOFMEMORY;
  std::shared_ptr<Connection> self = shared_from_this();
  PendingCall pending;
  outstanding_[callId] = &pending;
  Send(std::move(frame));
  bool woken = pending.wait.RunOn(transport_.get(), exporter_->callTimeoutMs(), [this](WaitSources* sources) {
    exporter_->CollectWaitSources(this, sources);
  });
  outstanding_.erase(callId);
  if (pending.replied) {
    *header = std::move(pending.header);
    *body = std::move(pending.body);
    *resultsOffset = pending.resultsOffset;
    if (pending.pieces) {
      if (!pieces) {
        // A caller that reads no results: the rest of the reply is dropped as it comes.
        pending.pieces->Drop();
      } else {
        *pieces = std::move(pending.pieces);
      }
    }
    return S_OK;
  }
  if (!woken) return RPC_E_TIMEOUT;
  return RPC_E_DISCONNECTED;
}

HRESULT Connection::SendCallWithoutWaiting(std::vector<uint8_t> frame) {
  if (state_ == State::kClosed) return RPC_E_DISCONNECTED;
  if (frame.size() - kFrameHeaderSize > kMaxFrameBody) return E_OUTOFMEMORY;
  std::shared_ptr<Connection> self = shared_from_this();
  // A peer that takes it serves the call without answering; any other answers, and the answer
  // is dropped as it comes.
  if (peerTakesQuietCalls_) MarkCallWithoutReply(&frame);
  Send(std::move(frame));
  return transport_->Drain(0, exporter_->callTimeoutMs());
}

HRESULT Connection::WriteObject(WireWriter* w, IUnknown* p, REFIID iid, std::vector<uint64_t>* credits,
                                bool inReply) {
  if (!p) {
    w->U8(0);
    return S_OK;
  }
  if (state_ == State::kClosed) return RPC_E_DISCONNECTED;
  // A proxy goes back as the reference it came as (to its exporter, which uses its own object),
  // or on to a third apartment.
  ComPtr<IUnknown> managerUnknown;
  if (SUCCEEDED(p->QueryInterface(IID_IRpcProxyManager, managerUnknown.put_void())) && managerUnknown) {
    auto* manager = static_cast<ProxyManager*>(managerUnknown.get());
    ObjectRef ref = manager->ref();
    ref.iid = iid;
    ref.endpoint = exporter_->EndpointForPeer(ref, remoteMachine_);
    if (manager->connection().get() != this) {
      if (manager->disconnected()) return RPC_E_DISCONNECTED;
      // The receiver adds its own reference at the exporter before it answers a call, while the
      // caller still holds its own; a reply has no such wait, so the exporter keeps ours.
      if (inReply) exporter_->HoldHandOver(this, managerUnknown);
    } else if (inReply) {
      // Going home: our RELEASE must not reach the exporter before the reply that names it.
      exporter_->HoldUntilReplySent(this, managerUnknown);
    }
    w->U8(1);
    WriteObjectRefBody(w, ref);
    return S_OK;
  }
  StubManager* stub = nullptr;
  Result<ObjectRef> ref = exporter_->RefFor(p, iid, &stub);
  if (!ref) return ref.code();
  stub->AddRefs(this, 1);
  credits->push_back(stub->id());
  ref.value().endpoint = exporter_->EndpointForPeer(ref.value(), remoteMachine_);
  w->U8(1);
  WriteObjectRefBody(w, ref.value());
  return S_OK;
}

void Connection::UndoCredits(const std::vector<uint64_t>& credits) {
  for (uint64_t id : credits) exporter_->DropRefs(this, id, 1);
}

HRESULT Connection::ReadObject(WireReader* r, REFIID wanted, void** out) {
  *out = nullptr;
  uint8_t present = 0;
  if (!r->U8(&present) || present > 1) {
    r->Fail();
    return RPC_E_INVALID_DATA;
  }
  if (!present) return S_OK;
  ObjectRef ref;
  if (!ReadObjectRefBody(r, &ref)) return RPC_E_INVALID_DATA;
  // A closed connection may outlive its apartment: nothing here may touch the exporter then.
  if (state_ == State::kClosed) return RPC_E_DISCONNECTED;
  ref.endpoint = exporter_->EndpointFromPeer(ref, remoteMachine_);
  if (ref.apartmentId == exporter_->id()) {
    // One of our own objects came back: no reference travelled with it.
    StubManager* stub = exporter_->FindExport(ref.objectId);
    if (!stub) return CO_E_OBJNOTCONNECTED;
    return stub->identity()->QueryInterface(wanted, out);
  }
  if (ref.apartmentId == peerId_) return ImportProxy(ref, 1, wanted, out);
  // A third apartment's object: connect there and take a reference of our own.
  Result<std::shared_ptr<Connection>> other = exporter_->ConnectionTo(ref.apartmentId, ref.endpoint);
  if (!other) return other.code();
  return other.value()->ImportWithAddRef(ref, wanted, out);
}

HRESULT Connection::ImportWithAddRef(const ObjectRef& ref, REFIID wanted, void** out) {
  *out = nullptr;
  ComPtr<IUnknown> proxy;
  HRESULT hr = ImportProxy(ref, 0, IID_IUnknown, proxy.put_void());
  if (FAILED(hr)) return hr;
  auto* manager = static_cast<ProxyManager*>(proxy.get());
  {
    OutgoingCall call(manager, IID_IUnknown, kMethodRemAddRef);
    call.args().UI4(1);
    hr = call.Invoke();
    if (FAILED(hr)) return hr;
  }
  manager->AddRemoteRefs(1);
  if (wanted == ref.iid) return manager->GetInterface(wanted, out, &ref);
  return proxy->QueryInterface(wanted, out);
}

HRESULT Connection::ImportProxy(const ObjectRef& ref, uint32_t remoteRefs, REFIID wanted, void** out) {
  *out = nullptr;
  if (state_ == State::kClosed) return RPC_E_DISCONNECTED;
  ProxyManager* manager;
  auto it = imports_.find(ref.objectId);
  if (it != imports_.end()) {
    manager = it->second;
  } else {
    manager = new ProxyManager(shared_from_this(), ref);
    imports_[ref.objectId] = manager;
  }
  manager->AddRemoteRefs(remoteRefs);
  // Hold the manager while the interfaces are made, so a failure still sends the RELEASE.
  manager->AddRef();
  HRESULT hr;
  if (wanted == ref.iid || wanted == IID_IUnknown) {
    // The exporter vouched for ref.iid, so its proxy is made without asking again; the IUnknown
    // is the manager itself.
    hr = manager->GetInterface(wanted, out, &ref);
  } else {
    hr = manager->QueryInterface(wanted, out);
  }
  manager->Release();
  return hr;
}

void Connection::OnProxyDestroyed(ProxyManager* manager) {
  auto it = imports_.find(manager->objectId());
  if (it != imports_.end() && it->second == manager) imports_.erase(it);
  if (state_ != State::kClosed && manager->remoteRefs() > 0) {
    ReleaseEntry entry{manager->objectId(), manager->remoteRefs()};
    if (pumping_ > 0) {
      queuedReleases_.push_back(entry);
      return;
    }
    Send(EncodeRelease({&entry, 1}));
  }
}

}  // namespace rpc
