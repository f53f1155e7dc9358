// The far end of a connection in a test that speaks raw frames: it keeps every frame the
// connection sends it, so a test can look at kinds, flags and call headers byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/fake_transport.h"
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

// A connection of a real apartment whose other end the test drives by hand: it sends raw frames
// through raw and reads what the connection sent in peer.frames.
struct RawPeerConnection {
  RawPeerConnection() : apartment((EnsureApplication(), ObjectExporter::Listening::kNever)) {
    auto [ours, far] = FakeTransport::CreatePair();
    theirs = std::move(far);
    raw = theirs.get();
    raw->SetClient(&peer);
    c = apartment.Attach(std::move(ours));
  }
  // Sends the peer's HELLO and waits until the connection has taken it.
  bool SayHello() {
    raw->Send(EncodeHello(HelloMessage{kHelloMagic, kProtocolVersion, peerId, 1, ""}));
    return SpinUntil([&] { return c->helloReceived(); });
  }
  // A proxy of the peer's object 0x10001, through IDispatch.
  HRESULT ImportDispatch(ComPtr<IDispatch>* object) {
    ObjectRef ref;
    ref.apartmentId = peerId;
    ref.objectId = 0x10001;
    ref.iid = IID_IDispatch;
    return c->ImportProxy(ref, 1, IID_IDispatch, object->put_void());
  }

  ObjectExporter apartment;
  std::unique_ptr<FakeTransport> theirs;
  FakeTransport* raw = nullptr;
  RawFramePeer peer;
  const GUID peerId = NewGuid();
  std::shared_ptr<Connection> c;
};

}  // namespace rpc::testing
