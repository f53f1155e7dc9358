// The far end of a connection in a test that speaks raw frames: it keeps every frame the
// connection sends it, so a test can look at kinds, flags and call headers byte for byte.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/transport.h"

namespace rpc::testing {

class RawFramePeer final : public TransportClient {
 public:
  void OnTransportBytes(std::span<const uint8_t> bytes) override {
    assembler.Append(bytes);
    for (Frame f; assembler.Next(&f) == FrameAssembler::Status::kFrame;) frames.push_back(std::move(f));
  }
  void OnTransportClosed(HRESULT) override {}
  // The header of the last CALL received, if any.
  std::optional<CallHeader> LastCall() const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->kind != FrameKind::kCall) continue;
      WireReader r(it->body);
      CallHeader h;
      if (DecodeCallHeader(&r, &h)) return h;
    }
    return std::nullopt;
  }

  FrameAssembler assembler;
  std::vector<Frame> frames;
};

}  // namespace rpc::testing
