/*
 * Joins two transports by giving each a small client object that passes its callbacks, with its
 * own index, to Forward or End, where 1 - from picks the opposite side. Both sides share open_:
 * once it is cleared, late callbacks return without effect.
 */
#include "platform/remote/transport_relay.h"

#include <vector>

namespace remote {

TransportRelay::TransportRelay(std::unique_ptr<rpc::Transport> first, std::unique_ptr<rpc::Transport> second,
                               ClosedHandler onClosed)
    : onClosed_(std::move(onClosed)) {
  sides_[0].transport = std::move(first);
  sides_[1].transport = std::move(second);
  for (int i = 0; i < 2; ++i) {
    sides_[i].relay = this;
    sides_[i].index = i;
    // Set relay and index first, since from here on a callback may use them.
    sides_[i].transport->SetClient(&sides_[i]);
  }
  if (!sides_[0].transport->IsOpen() || !sides_[1].transport->IsOpen()) {
    // Nothing can flow: both are closed at once, and IsOpen() says so.
    open_ = false;
    for (Side& s : sides_) {
      s.transport->SetClient(nullptr);
      s.transport->Close();
    }
  }
}

TransportRelay::~TransportRelay() {
  for (Side& s : sides_) {
    s.transport->SetClient(nullptr);
    s.transport->Close();
  }
}

void TransportRelay::Side::OnTransportBytes(std::span<const uint8_t> bytes) { relay->Forward(index, bytes); }

void TransportRelay::Side::OnTransportClosed(HRESULT reason) { relay->End(index, reason); }

void TransportRelay::Forward(int from, std::span<const uint8_t> bytes) {
  if (!open_) return;
  forwarded_[from] += bytes.size();
  HRESULT hr = sides_[1 - from].transport->Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // A failed send counts as the end of the receiving side: bytes from 0 that side 1 refuses give
  // End(1, hr).
  if (FAILED(hr)) End(1 - from, hr);
}

void TransportRelay::End(int from, HRESULT reason) {
  if (!open_) return;
  open_ = false;
  for (Side& s : sides_) s.transport->SetClient(nullptr);
  // Close hands over what the other side still has queued, as far as its socket takes it.
  sides_[1 - from].transport->Close();
  sides_[from].transport->Close();
  // Moved to a local because the handler may destroy the relay, and onClosed_ with it; no member
  // is touched after the call.
  ClosedHandler handler = std::move(onClosed_);
  onClosed_ = nullptr;
  if (handler) handler(reason);
}

}  // namespace remote
