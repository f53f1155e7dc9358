// Test support for platform/remote: a temporary home per test, identities made once per process,
// a machine and a client set up on loopback, and raw OpenSSL peers on threads of their own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/remote/identity.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/remote_paths.h"
#include "platform/remote/socket_hand_over.h"
#include "platform/remote/tls_connector.h"
#include "platform/remote/tls_context.h"
#include "platform/remote/tls_listener.h"
#include "platform/remote/tls_transport.h"
#include "platform/rpc/testing/channel_pair.h"

namespace remote::testing {

using rpc::testing::SpinFor;
using rpc::testing::SpinUntil;

// A fresh directory that is HOME, and the parent of XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR, for the life of the object; the previous values come back afterwards and the
// directory is removed.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string configHome() const { return path_ + "/.config"; }
  RemotePaths paths() const { return RemotePaths::Under(configHome()); }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Identities are slow enough to make once: "machine", "alice", "bob" (no account), "other-machine".
const Identity& TestIdentity(const std::string& name);

// Every test of the link runs with the Qt application present and SIGPIPE ignored (the raw
// OpenSSL peers write with plain sockets).
void PrepareLinkTests();

// What a transport's TransportClient saw.
class RecordingClient final : public rpc::TransportClient {
 public:
  void OnTransportBytes(std::span<const uint8_t> bytes) override { received.insert(received.end(), bytes.begin(), bytes.end()); }
  void OnTransportClosed(HRESULT reason) override {
    closed = true;
    closeReason = reason;
  }
  std::string Text() const { return std::string(received.begin(), received.end()); }

  std::vector<uint8_t> received;
  bool closed = false;
  HRESULT closeReason = S_OK;
};

// A listening machine on 127.0.0.1 with accounts, keeping every transport it hands over.
class TestMachine {
 public:
  explicit TestMachine(TlsTimings timings = {}, int maxPending = 64, std::string address = "127.0.0.1");
  ~TestMachine();

  // The configuration the listener asks at every connection; change it freely.
  MachineConfig config;
  std::unique_ptr<TlsListener> listener;
  std::vector<std::unique_ptr<TlsTransport>> accepted;
  std::vector<RemotePeer> peers;
  std::vector<std::unique_ptr<RecordingClient>> clients;  // one per accepted transport
  // When false, accepted transports are refused with E_ACCESSDENIED instead of welcomed.
  bool welcome = true;

  uint16_t port() const { return listener->port(); }

  // From now on the listener hands every connection whose ClientHello names an apartment to a
  // door at doorPath, behind which an acceptor of this same machine (same identity, the same
  // config, the same handling of what it accepts) runs the handshake: the way a server process
  // takes its links from the entry point.
  void RouteThroughDoor(const std::string& doorPath);
  std::unique_ptr<SocketDoor> door;
  std::unique_ptr<TlsListener> acceptor;
  // The listener's counters and the acceptor's added up.
  TlsListener::Counters AllCounters() const;

 private:
  void OnAccept(std::unique_ptr<TlsTransport> transport, const RemotePeer& peer);
};

// The result of one client connection attempt.
struct ClientAttempt {
  bool done = false;
  HRESULT result = E_UNEXPECTED;  // meaningful once done
  std::string message;
  std::unique_ptr<TlsTransport> transport;
  RecordingClient client;
  std::unique_ptr<TlsConnector> connector;
};

// Connects to 127.0.0.1:port as identity, trusting machine; the attempt completes on the loop.
std::unique_ptr<ClientAttempt> StartClient(uint16_t port, const Identity& identity, const Fingerprint& machine,
                                           std::string route = "activation", TlsTimings timings = {});
// Starts a client and runs the loop until it finishes (bounded).
std::unique_ptr<ClientAttempt> ConnectClient(uint16_t port, const Identity& identity, const Fingerprint& machine,
                                             std::string route = "activation", TlsTimings timings = {});

// A TCP port that was free a moment ago on the loopback address; 0 when none could be had.
uint16_t FreeLoopbackPort();
// A raw TCP socket connected (blocking connect, loopback) to 127.0.0.1:port; -1 on failure.
int RawConnect(uint16_t port);
// True when the peer closed fd (recv gives 0 or an error), waiting at most timeoutMs while the
// event loop runs. Bytes the peer sent are appended to *received when given.
bool WaitPeerClosed(int fd, int timeoutMs, std::string* received = nullptr);

// A peer made of plain blocking OpenSSL on a thread of its own, so the event loop of the test's
// thread can serve the other side meanwhile.
class RawTlsPeer {
 public:
  struct Options {
    const Identity* identity = nullptr;   // certificate presented; null for none
    const Identity* foreignKey = nullptr; // when set, its key is offered with identity's certificate
    int maxVersion = 0;                   // e.g. TLS1_2_VERSION; 0 for TLS 1.3
    std::string route = "activation";     // sent as an OPEN chunk after the handshake
    bool answerPings = true;              // false: goes silent after the handshake
    std::vector<uint8_t> afterHandshake;  // raw plaintext application bytes to send after OPEN
    std::string serverName;               // SNI host name of the ClientHello; empty for none
  };

  RawTlsPeer(uint16_t port, Options options);
  ~RawTlsPeer();  // stops and joins the thread (bounded)

  // Set by the thread.
  std::atomic<bool> finished{false};
  std::atomic<bool> handshakeOk{false};
  std::atomic<bool> closedByPeer{false};

 private:
  void Run(uint16_t port);

  Options options_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace remote::testing
