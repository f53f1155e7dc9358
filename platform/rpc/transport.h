// Transport: the byte stream under a connection. A Unix-domain socket today; a TLS stream over
// TCP can be added behind the same interface, and tests use an in-memory pair.
//
// A transport belongs to the apartment's thread. It reports incoming bytes and its end to its
// client through the apartment's event loop, never from inside Send or Close. After Close, or
// after it has reported OnTransportClosed, it reports nothing more.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/hresult.h"

namespace rpc {

class TransportClient {
 public:
  // Bytes in order; any split of the stream is possible. The span is valid only until the client
  // runs the event loop (a nested loop reuses the buffer), so the client copies it first.
  virtual void OnTransportBytes(std::span<const uint8_t> bytes) = 0;
  // The stream ended (peer closed, error). reason is an HRESULT for diagnostics.
  virtual void OnTransportClosed(HRESULT reason) = 0;

 protected:
  ~TransportClient() = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The client must outlive the transport or detach with SetClient(nullptr).
  virtual void SetClient(TransportClient* client) = 0;
  // Queues bytes; never blocks the apartment. Fails with RPC_E_DISCONNECTED when closed.
  virtual HRESULT Send(std::vector<uint8_t> bytes) = 0;
  // Closes the stream after trying to hand over what is queued; idempotent.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Waits, at most timeoutMs, until no more than `queued` bytes wait to be handed to the peer: a
  // sender of a large reply in pieces keeps pace with its reader this way. Fails with
  // RPC_E_TIMEOUT when the peer does not read, RPC_E_DISCONNECTED when the stream has ended.
  // A transport that cannot wait does not (its own bound on queued bytes still holds).
  virtual HRESULT Drain(size_t queued, int timeoutMs) {
    (void)queued;
    (void)timeoutMs;
    return IsOpen() ? S_OK : RPC_E_DISCONNECTED;
  }
  // For diagnostics ("unix:/run/user/1000/vantoro/....sock", "fake:a").
  virtual std::string Describe() const = 0;

  // A transport over one descriptor lets a call that waits on it block in poll on that
  // descriptor and handle what it is ready for at once, in the same pass, instead of going
  // through the event loop. -1: not offered (the wait runs the event loop).
  virtual int PollDescriptor() const { return -1; }
  // Whether bytes wait to be written (the wait then polls for writing too).
  virtual bool WantsWrite() const { return false; }
  // Handles what poll reported for PollDescriptor(), as the event loop's notifiers would: reads
  // what has arrived (reporting it to the client before returning) and writes what is queued.
  virtual void HandleReady(short revents) { (void)revents; }
  // Input this transport has taken from its descriptor but not handled yet (a TLS record read
  // ahead): a poll would not see it, so a wait hands it over with HandleReady(POLLIN) first.
  virtual bool HasPendingInput() const { return false; }
  // A call whose own descriptor is the only thing that can bring it work needs no poll: it
  // blocks in the read itself, at most timeoutMs, and handles what arrived as HandleReady would.
  // kReceived: bytes (or the end) were handled; kTimedOut: nothing came; kNotOffered: this
  // transport cannot (the wait polls instead).
  enum class Receive { kReceived, kTimedOut, kNotOffered };
  virtual Receive ReceiveBlocking(int timeoutMs) {
    (void)timeoutMs;
    return Receive::kNotOffered;
  }
};

}  // namespace rpc
