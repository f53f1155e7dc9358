// TransportRelay: joins two transports so that each one's bytes are sent on the other, unread and
// unchanged. The machine's entry point uses it to carry an authenticated TLS link to the local
// endpoint of the apartment the client asked for, so the RPC connection runs end to end between
// the client's apartment and the server's (docs/remote.md, "Integration").
//
// When either side ends, the other is closed after it has been handed what was queued, and the
// closed handler is called once with the reason of the side that ended first. A relay made with a
// transport that is already closed closes the other at once, reports nothing and is not IsOpen().
//
// Thread: the apartment's; everything happens inside the transports' callbacks from its event
// loop. The relay owns both transports; the closed handler may destroy the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/rpc/transport.h"

namespace remote {

class TransportRelay {
 public:
  using ClosedHandler = std::function<void(HRESULT reason)>;

  TransportRelay(std::unique_ptr<rpc::Transport> first, std::unique_ptr<rpc::Transport> second,
                 ClosedHandler onClosed);
  ~TransportRelay();
  TransportRelay(const TransportRelay&) = delete;
  TransportRelay& operator=(const TransportRelay&) = delete;

  bool IsOpen() const { return open_; }
  // Bytes carried from the first transport to the second, and back.
  uint64_t forwarded(int from) const { return forwarded_[from]; }
  rpc::Transport* side(int index) const { return sides_[index].transport.get(); }

 private:
  struct Side final : rpc::TransportClient {
    TransportRelay* relay = nullptr;
    int index = 0;
    std::unique_ptr<rpc::Transport> transport;
    void OnTransportBytes(std::span<const uint8_t> bytes) override;
    void OnTransportClosed(HRESULT reason) override;
  };

  void Forward(int from, std::span<const uint8_t> bytes);
  void End(int from, HRESULT reason);

  Side sides_[2];
  ClosedHandler onClosed_;
  bool open_ = true;
  uint64_t forwarded_[2] = {0, 0};
};

}  // namespace remote
