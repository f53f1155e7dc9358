#include "platform/rpc/internal/outgoing_call.h"

#include "platform/automation/error_info.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/proxy_manager.h"

namespace rpc {

HRESULT WriteContext::WriteObject(WireWriter* w, IUnknown* p, REFIID iid) {
  // The export table belongs to the apartment's thread.
  if (!connection_->OnOwnThread()) return RPC_E_WRONG_THREAD;
  return connection_->WriteObject(w, p, iid, &credits_, direction_ == Direction::kReply);
}

HRESULT WriteContext::ReadObject(WireReader* r, REFIID wanted, void** out) {
  return connection_->ReadObject(r, wanted, out);
}

void WriteContext::Undo() {
  connection_->UndoCredits(credits_);
  credits_.clear();
}

namespace {

WireWriter StartCallFrame(Connection* connection, ProxyManager* manager, REFIID iid, uint16_t method,
                          uint32_t* callId) {
  *callId = connection->AllocateCallId();
  WireWriter w;
  CallHeader h{*callId, manager->objectId(), iid, method};
  // Only a peer that knows chains is sent one; to any other the CALL is as it always was.
  if (connection->peerKnowsChains()) h.chain = connection->exporter()->ChainForOutgoingCall(&h.startsChain);
  BeginCall(&w, h);
  return w;
}

// Error information that travelled with a failed reply becomes the caller's.
void SetCallerErrorInfo(const WireErrorInfo& e) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put()))) return;
  create->SetGUID(e.iid);
  create->SetSource(e.source.c_str());
  create->SetDescription(e.description.c_str());
  create->SetHelpFile(e.helpFile.c_str());
  create->SetHelpContext(e.helpContext);
  ComPtr<IErrorInfo> info = create.As<IErrorInfo>();
  SetErrorInfo(0, info.get());
}

}  // namespace

OutgoingCall::OutgoingCall(ProxyManager* manager, REFIID iid, uint16_t method)
    : manager_(manager),
      connection_(manager->connection()),
      context_(connection_.get()),
      frame_(StartCallFrame(connection_.get(), manager, iid, method, &callId_)),
      args_(&frame_, &context_) {
  manager_->AddRef();
}

OutgoingCall::~OutgoingCall() {
  const bool replied = results_.has_value();
  if (pieces_) {
    // A reply in several frames holds no references: what was not read is dropped, not read.
    pieces_->Drop();
  } else if (results_) {
    results_->DiscardRest();
  }
  results_.reset();
  if (replied) connection_->OnReplyDecoded();
  RecycleBuffer(std::move(replyBody_));
  context_.Undo();
  manager_->Release();
}

HRESULT OutgoingCall::ReadFailure(HRESULT hr) const {
  HRESULT reason = replyReader_.failure();
  return FAILED(reason) ? reason : hr;
}

HRESULT OutgoingCall::Invoke() {
  if (!connection_->OnOwnThread()) return RPC_E_WRONG_THREAD;
  HRESULT hr = args_.Finish();
  if (FAILED(hr)) return hr;
  if (manager_->disconnected() || !connection_->IsOpen()) return RPC_E_DISCONNECTED;
  if (CallWait::Depth() >= kMaxCallDepth) return RPC_E_CALL_REJECTED;
  std::vector<uint8_t> frame = FinishFrame(&frame_, FrameKind::kCall);
  // Once the frame is handed to the transport, its references belong to the peer.
  context_.Commit();
  ReplyHeader header;
  size_t offset = 0;
  // Stale error information must not be mistaken for this call's.
  SetErrorInfo(0, nullptr);
  hr = connection_->SendCallAndWait(callId_, std::move(frame), &header, &replyBody_, &offset, &pieces_);
  if (FAILED(hr)) return hr;
  replyReader_ = WireReader(std::span<const uint8_t>(replyBody_).subspan(offset), pieces_.get());
  results_.emplace(&replyReader_, &context_);
  if (header.errorInfo && FAILED(header.result)) SetCallerErrorInfo(*header.errorInfo);
  return header.result;
}

HRESULT OutgoingCall::Post() {
  if (!connection_->OnOwnThread()) return RPC_E_WRONG_THREAD;
  HRESULT hr = args_.Finish();
  if (FAILED(hr)) return hr;
  if (manager_->disconnected() || !connection_->IsOpen()) return RPC_E_DISCONNECTED;
  std::vector<uint8_t> frame = FinishFrame(&frame_, FrameKind::kCall);
  context_.Commit();
  return connection_->SendCallWithoutWaiting(std::move(frame));
}

}  // namespace rpc
