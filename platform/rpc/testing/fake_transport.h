// FakeTransport: an in-memory transport pair for tests, with fault injection and a frame dump.
//
// Bytes sent on one end arrive at the other through the event loop (a queued delivery), as they
// would from a socket. Each end can drop what it sends, hold it back until released, or cut the
// link; every frame sent is described in a log the test can print or inspect.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/transport.h"

namespace rpc::testing {

class FakeTransport;

struct FakeLinkState;

class FakeTransport final : public Transport {
 public:
  // Two connected ends named "a" and "b".
  static std::pair<std::unique_ptr<FakeTransport>, std::unique_ptr<FakeTransport>> CreatePair();
  ~FakeTransport() override;

  // Transport
  void SetClient(TransportClient* client) override { client_ = client; }
  HRESULT Send(std::vector<uint8_t> bytes) override;
  void Close() override;
  bool IsOpen() const override;
  std::string Describe() const override { return "fake:" + name_; }

  // Fault injection on what this end sends.
  void SetDropping(bool drop) { dropping_ = drop; }
  void SetBlocking(bool block);  // unblocking delivers what was held, in order
  // Closes both ends as a crash would: the peer sees its transport close.
  void Cut();
  // Sends raw bytes that bypass the sender's client (for garbage and out-of-order tests).
  void InjectToPeer(std::vector<uint8_t> bytes);

  // One line per frame sent by this end: "a>b CALL 37 bytes"; plus markers for drops and holds.
  const std::vector<std::string>& log() const;
  // Number of Send calls so far (writes, each holding one or more frames).
  int sends() const { return sends_; }
  // Every line of both ends, in sending order.
  std::string Dump() const;
  // When set, every log line is also printed to stderr.
  static void SetPrinting(bool print);

 private:
  FakeTransport(std::shared_ptr<FakeLinkState> link, int side, std::string name);
  void Deliver(std::vector<uint8_t> bytes);
  void Log(const std::vector<uint8_t>& bytes, const char* note);

  std::shared_ptr<FakeLinkState> link_;
  int side_;
  std::string name_;
  TransportClient* client_ = nullptr;
  bool dropping_ = false;
  bool blocking_ = false;
  std::vector<std::vector<uint8_t>> held_;
  std::vector<std::string> log_;
  int sends_ = 0;
};

}  // namespace rpc::testing
