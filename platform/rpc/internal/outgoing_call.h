// OutgoingCall: one call from a proxy to its object, from the arguments to the results.
//
//   OutgoingCall call(manager, iid, method);
//   call.args().I4(x);
//   HRESULT hr = call.Invoke();          // waits in the nested loop (wait_loop.h)
//   if (SUCCEEDED(hr)) call.results().UI4(&out);
//
// The call holds a reference on the proxy manager and on the connection from construction to
// destruction, so releasing the proxy from inside a nested call cannot pull them away. A failed
// reply's error information becomes the calling thread's error information before Invoke
// returns. Results not read by the caller are decoded and freed on destruction, so the object
// references they carry are released. A call made on any thread but the apartment's fails with
// RPC_E_WRONG_THREAD (interface pointers of an apartment belong to its thread, as in COM; their
// AddRef and Release too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/rpc/internal/messages.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {

class Connection;
class ProxyManager;
class ReplyPieces;

// Records the exports credited while a message is written, so they can be taken back when the
// message is never sent.
class WriteContext final : public ObjectMarshalContext {
 public:
  enum class Direction { kCall, kReply };
  explicit WriteContext(Connection* connection, Direction direction = Direction::kCall)
      : connection_(connection), direction_(direction) {}
  HRESULT WriteObject(WireWriter* w, IUnknown* p, REFIID iid) override;
  HRESULT ReadObject(WireReader* r, REFIID wanted, void** out) override;
  // Takes back every credit made through this context.
  void Undo();
  void Commit() { credits_.clear(); }

 private:
  Connection* connection_;
  Direction direction_;
  std::vector<uint64_t> credits_;
};

class OutgoingCall {
 public:
  OutgoingCall(ProxyManager* manager, REFIID iid, uint16_t method);
  ~OutgoingCall();
  OutgoingCall(const OutgoingCall&) = delete;
  OutgoingCall& operator=(const OutgoingCall&) = delete;

  ValueWriter& args() { return args_; }
  HRESULT Invoke();
  // Sends the call without waiting for its reply, which is dropped when it comes (no results,
  // no failure of the callee's is seen). S_OK once the call is in the peer's socket.
  HRESULT Post();
  // Valid after Invoke gave a reply (success or a server's failure).
  ValueReader& results() { return *results_; }
  bool hasResults() const { return results_.has_value(); }
  // The result to report when reading the results failed with hr: the reason the rest of a
  // reply in several frames did not come (disconnected, timed out, abandoned, too large), else hr.
  HRESULT ReadFailure(HRESULT hr) const;

 private:
  ProxyManager* manager_;
  std::shared_ptr<Connection> connection_;
  WriteContext context_;
  uint32_t callId_ = 0;  // set while frame_ is made, so declared before it
  WireWriter frame_;
  ValueWriter args_;
  std::vector<uint8_t> replyBody_;
  std::shared_ptr<ReplyPieces> pieces_;
  WireReader replyReader_;
  std::optional<ValueReader> results_;
};

}  // namespace rpc
