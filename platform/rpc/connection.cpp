#include "platform/rpc/connection.h"

#include <QTimer>
#include <algorithm>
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

}  // namespace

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
}

void Connection::Send(std::vector<uint8_t> frame) {
  if (state_ == State::kClosed) return;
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

void Connection::SendPing(uint64_t nonce) { Send(EncodePing(FrameKind::kPing, nonce)); }

void Connection::Close(HRESULT reason, const std::string& text) {
  if (state_ == State::kClosed) return;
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
  if (--pumping_ == 0 && !queuedReleases_.empty() && state_ != State::kClosed) transport_->Send(TakeQueuedReleases());
}

void Connection::Handle(Frame& frame) {
  if (state_ == State::kAwaitingHello) {
    if (frame.kind != FrameKind::kHello) return ProtocolViolation("a frame before HELLO");
    return HandleHello(frame);
  }
  switch (frame.kind) {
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
      return Send(EncodePing(FrameKind::kPong, nonce.value()));
    }
    case FrameKind::kPong: {
      Result<uint64_t> nonce = DecodePing(frame.body);
      if (!nonce) return ProtocolViolation(nonce.error().message);
      if (nonce.value() != kChainsNonce) ++pongs_;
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
  HRESULT hr = exporter_->ServeCall(this, h, in, out);
  in.DiscardRest();
  std::optional<WireErrorInfo> errorInfo;
  if (FAILED(hr)) errorInfo = TakeThreadErrorInfo();
  HRESULT writeResult = out.Finish();
  if (state_ == State::kClosed) {
    writeContext.Undo();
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
  if (bytes.size() - kFrameHeaderSize > kMaxFrameBody) {
    RecycleBuffer(std::move(bytes));
    WireWriter tooBig;
    BeginReply(&tooBig, ReplyHeader{h.callId, E_OUTOFMEMORY, std::nullopt});
    tooBig.U16(0);
    bytes = FinishFrame(&tooBig, FrameKind::kReply);
  }
  Send(std::move(bytes));
}

void Connection::HandleReply(Frame& frame) {
  WireReader r(frame.body);
  ReplyHeader h;
  if (!DecodeReplyHeader(&r, &h)) return ProtocolViolation("malformed REPLY");
  size_t offset = frame.body.size() - r.remaining();
  auto it = outstanding_.find(h.callId);
  if (it == outstanding_.end()) {
    if (h.callId >= nextCallId_) return ProtocolViolation("REPLY to a call never made");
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
  pending->wait.Wake();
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
                                    std::vector<uint8_t>* body, size_t* resultsOffset) {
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
    return S_OK;
  }
  if (!woken) return RPC_E_TIMEOUT;
  return RPC_E_DISCONNECTED;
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
