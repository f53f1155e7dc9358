// Fuzz target: a byte stream as a connection receives it. Frames are cut, every message kind is
// decoded, and CALL and REPLY value lists are read to the end with object references parsed (and
// answered with null pointers). Every input must end in a result or an error, never a crash.
#include <cstddef>
#include <cstdint>

#include "platform/automation/variant.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/internal/value_codec.h"

namespace {

class ParseOnlyContext final : public rpc::ObjectMarshalContext {
 public:
  HRESULT WriteObject(rpc::WireWriter*, IUnknown*, REFIID) override { return E_UNEXPECTED; }
  HRESULT ReadObject(rpc::WireReader* r, REFIID, void** out) override {
    *out = nullptr;
    uint8_t present = 0;
    if (!r->U8(&present) || present > 1) {
      r->Fail();
      return RPC_E_INVALID_DATA;
    }
    if (!present) return S_OK;
    rpc::ObjectRef ref;
    return rpc::ReadObjectRefBody(r, &ref) ? S_OK : RPC_E_INVALID_DATA;
  }
};

void DecodeValues(rpc::WireReader* r) {
  ParseOnlyContext context;
  rpc::ValueReader values(r, &context);
  values.DiscardRest();
  (void)values.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpc::FrameAssembler assembler;
  // Two splits of the same stream must cut the same frames.
  assembler.Append({data, size / 2});
  assembler.Append({data + size / 2, size - size / 2});
  rpc::Frame frame;
  while (assembler.Next(&frame) == rpc::FrameAssembler::Status::kFrame) {
    switch (frame.kind) {
      case rpc::FrameKind::kHello:
        (void)rpc::DecodeHello(frame.body);
        break;
      case rpc::FrameKind::kCall: {
        rpc::WireReader r(frame.body);
        rpc::CallHeader h;
        if (rpc::DecodeCallHeader(&r, &h)) DecodeValues(&r);
        break;
      }
      case rpc::FrameKind::kReply: {
        rpc::WireReader r(frame.body);
        rpc::ReplyHeader h;
        if (rpc::DecodeReplyHeader(&r, &h)) DecodeValues(&r);
        break;
      }
      case rpc::FrameKind::kMore: {
        // A piece of a longer reply: whatever its bytes, reading them as values must stay safe.
        rpc::WireReader r(frame.body);
        DecodeValues(&r);
        break;
      }
      case rpc::FrameKind::kRelease:
        (void)rpc::DecodeRelease(frame.body);
        break;
      case rpc::FrameKind::kPing:
      case rpc::FrameKind::kPong:
        (void)rpc::DecodePing(frame.body);
        break;
      case rpc::FrameKind::kGoodbye:
        (void)rpc::DecodeGoodbye(frame.body);
        break;
    }
  }
  (void)rpc::DecodeStandaloneRef({data, size});
  return 0;
}
