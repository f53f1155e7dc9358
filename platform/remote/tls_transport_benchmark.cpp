// A round trip of a small payload over the TLS link (both ends on one event loop, as the channel
// drives them), against the baseline of a raw TLS ping-pong of the same payload with blocking
// OpenSSL calls on two threads, with the same contexts, keys and cipher. Prints the ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <thread>

#include "platform/db/testing/bench_ratio.h"
#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::TestIdentity;

// Both benchmarks send this many bytes each way per iteration. Neither side frames the payload, so
// a round trip counts as complete once 64 bytes have come back, in however many pieces.
constexpr size_t kPayload = 64;

// Sends back whatever arrives.
class Echo final : public rpc::TransportClient {
 public:
  explicit Echo(rpc::Transport* transport) : transport_(transport) {}
  // The span is copied because Send takes a vector of its own. One payload may arrive in several
  // calls, and each piece goes back as it came, so the client has to count bytes, not calls.
  void OnTransportBytes(std::span<const uint8_t> bytes) override {
    transport_->Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  void OnTransportClosed(HRESULT) override {}

 private:
  // Not owned: the benchmark holds the TlsTransport and sets this object as its client.
  rpc::Transport* transport_;
};

// Send only queues or writes without blocking, so the time measured includes the event loop turns
// that both ends need on this one thread.
void BM_TlsTransportRoundTrip(benchmark::State& state) {
  testing::TempHome home;
  auto serverCtx = TlsContext::Create(TlsRole::kServer, TestIdentity("machine")).value();
  MachineConfig config;
  config.enabled = true;
  config.accounts.push_back({"alice", TestIdentity("alice").fingerprint(), true, true});
  std::unique_ptr<TlsTransport> served;
  std::unique_ptr<Echo> echo;
  ListenerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the kernel choose a free port; listener->port() tells the client which one it was.
  options.port = 0;
  testing::PrepareLinkTests();
  auto listener = TlsListener::Listen(
                      serverCtx, options, [&] { return Result<MachineConfig>(config); },
                      [&](std::unique_ptr<TlsTransport> t, const RemotePeer&) {
                        // The transport arrives here waiting for a decision. The echo is set as
                        // its client before Welcome opens the link, so the first payload already
                        // finds a receiver.
                        served = std::move(t);
                        echo = std::make_unique<Echo>(served.get());
                        served->SetClient(echo.get());
                        served->Welcome();
                      })
                      .value();
  auto client = testing::ConnectClient(listener->port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  if (client->result != S_OK) {
    state.SkipWithError(client->message.c_str());
    return;
  }
  const std::vector<uint8_t> payload(kPayload, 0x42);
  for (auto _ : state) {
    // Emptied before the send, so the loop below counts only the echo of this iteration.
    client->client.received.clear();
    client->transport->Send(payload);
    // WaitForMoreEvents sleeps until something happens instead of spinning. The test of closed
    // ends the wait when the link is lost, since the missing bytes would then never come.
    while (client->client.received.size() < kPayload && !client->client.closed)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (client->client.closed) {
      state.SkipWithError("the link closed");
      break;
    }
  }
  client.reset();
  served.reset();
  listener.reset();
  testing::SpinFor(1);
}

int ConnectBlocking(const sockaddr_in& addr) {
  // The socket stays blocking, which lets the SSL calls of the baseline wait inside the kernel
  // without an event loop.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Without TCP_NODELAY a small record could be held back until earlier data is acknowledged, and
  // that delay would be measured as well.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void BM_RawTlsPingPong(benchmark::State& state) {
  testing::PrepareLinkTests();
  auto serverCtx = TlsContext::Create(TlsRole::kServer, TestIdentity("machine")).value();
  auto clientCtx = TlsContext::Create(TlsRole::kClient, TestIdentity("alice")).value();
  // NewConnection gets a pointer to the check, so both checks are locals that outlive the
  // connections: the server thread is joined before this function returns.
  const PeerCheck serverCheck = [](const Fingerprint& fp) { return fp == TestIdentity("alice").fingerprint(); };
  const PeerCheck clientCheck = [](const Fingerprint& fp) { return fp == TestIdentity("machine").fingerprint(); };
  int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero at bind, so the kernel picks one, and getsockname writes it back into
  // addr for ConnectBlocking. Listening starts before the thread does, so the connect succeeds
  // even if accept has not been called yet.
  socklen_t length = sizeof addr;
  ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd, 1);
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length);
  std::thread server([&] {
    int fd = ::accept(listenFd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = serverCtx->NewConnection(fd, &serverCheck);
    if (SSL_accept(ssl) == 1) {
      uint8_t buffer[kPayload];
      for (;;) {
        size_t got = 0;
        // SSL_read may return fewer bytes than asked for, so the pieces are added up to a whole
        // payload. A result of zero or less leaves got short, which also ends the outer loop.
        while (got < kPayload) {
          int n = SSL_read(ssl, buffer + got, static_cast<int>(kPayload - got));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got < kPayload || SSL_write(ssl, buffer, kPayload) <= 0) break;
      }
    }
    SSL_free(ssl);
    ::close(fd);
  });
  int fd = ConnectBlocking(addr);
  SSL* ssl = clientCtx->NewConnection(fd, &clientCheck);
  if (SSL_connect(ssl) != 1) state.SkipWithError("raw TLS handshake failed");
  const std::vector<uint8_t> payload(kPayload, 0x42);
  uint8_t buffer[kPayload];
  for (auto _ : state) {
    SSL_write(ssl, payload.data(), kPayload);
    size_t got = 0;
    while (got < kPayload) {
      int n = SSL_read(ssl, buffer + got, static_cast<int>(kPayload - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  // The closing alert and the socket shutdown make the server's SSL_read return, so its loop ends;
  // the join below would otherwise wait forever.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(listenFd);
}

BENCHMARK(BM_TlsTransportRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTlsPingPong)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace remote

int main(int argc, char** argv) {
  // The pair is found by name, so these strings must match the functions registered above; the
  // transport comes first and its baseline second.
  return benchratio::Main(argc, argv, {{"BM_TlsTransportRoundTrip", "BM_RawTlsPingPong"}});
}
