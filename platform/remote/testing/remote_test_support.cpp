/*
 * Builds both ends of a link inside one test process. TestMachine listens on loopback and stores
 * what it accepts; StartClient and ConnectClient make the client side on the same event loop, so a
 * test has to spin that loop for either side to advance. RouteThroughDoor adds a second
 * TlsListener that gets its connections through a SocketDoor and shares config and OnAccept with
 * the first. RawTlsPeer instead blocks on a thread of its own and reports through atomic flags.
 */
#include "platform/remote/testing/remote_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/remote/client_hello.h"
#include "platform/remote/tls_chunk.h"

namespace remote::testing {

TempHome::TempHome() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/vantoro-remote-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  const std::vector<std::pair<std::string, std::string>> values = {{"HOME", path_},
                                                                   {"XDG_CONFIG_HOME", path_ + "/.config"},
                                                                   {"XDG_DATA_HOME", path_ + "/.local/share"},
                                                                   {"XDG_RUNTIME_DIR", path_ + "/run"}};
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // An unset variable is saved as nullopt, not as an empty string, so the destructor can unset
    // it again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::filesystem::create_directories(path_ + "/run");
  std::filesystem::permissions(path_ + "/run", std::filesystem::perms::owner_all);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // With an error code remove_all reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const Identity& TestIdentity(const std::string& name) {
  // A std::map does not move its elements when it grows, so references and pointers to an identity
  // stay valid as others are added. There is no lock here, so calls must not overlap between
  // threads.
  static std::map<std::string, Identity> identities;
  auto it = identities.find(name);
  if (it == identities.end()) {
    auto made = Identity::Generate("vantoro test " + name);
    if (!made) throw std::runtime_error(made.error().message);
    it = identities.emplace(name, std::move(made).value()).first;
  }
  return it->second;
}

void PrepareLinkTests() {
  rpc::testing::EnsureApplication();
  std::signal(SIGPIPE, SIG_IGN);
}

TestMachine::TestMachine(TlsTimings timings, int maxPending, std::string address) {
  PrepareLinkTests();
  config.enabled = true;
  config.accounts.push_back({"alice", TestIdentity("alice").fingerprint(), true, true});
  auto ctx = TlsContext::Create(TlsRole::kServer, TestIdentity("machine"));
  if (!ctx) throw std::runtime_error(ctx.error().message);
  ListenerOptions options;
  options.address = std::move(address);
  // Port 0 lets the system choose a free port; port() then tells which one.
  options.port = 0;
  options.timings = timings;
  options.maxPendingHandshakes = maxPending;
  auto made = TlsListener::Listen(
      std::move(ctx).value(), options, [this] { return Result<MachineConfig>(config); },
      [this](std::unique_ptr<TlsTransport> transport, const RemotePeer& peer) { OnAccept(std::move(transport), peer); });
  if (!made) throw std::runtime_error(made.error().message);
  listener = std::move(made).value();
}

void TestMachine::OnAccept(std::unique_ptr<TlsTransport> transport, const RemotePeer& peer) {
  // Recorded before the welcome check, so a refused peer is listed too: after one refusal peers
  // has one entry while clients and accepted have none.
  peers.push_back(peer);
  if (!welcome) {
    transport->Refuse(E_ACCESSDENIED);
    return;
  }
  clients.push_back(std::make_unique<RecordingClient>());
  // The recorder is attached before Welcome, so it is in place for whatever the welcome sets off.
  transport->SetClient(clients.back().get());
  transport->Welcome();
  accepted.push_back(std::move(transport));
}

void TestMachine::RouteThroughDoor(const std::string& doorPath) {
  auto ctx = TlsContext::Create(TlsRole::kServer, TestIdentity("machine"));
  if (!ctx) throw std::runtime_error(ctx.error().message);
  auto made = TlsListener::Acceptor(
      std::move(ctx).value(), [this] { return Result<MachineConfig>(config); },
      [this](std::unique_ptr<TlsTransport> transport, const RemotePeer& peer) { OnAccept(std::move(transport), peer); });
  if (!made) throw std::runtime_error(made.error().message);
  // Set before the door opens, because the door's handler calls acceptor.
  acceptor = std::move(made).value();
  auto opened = SocketDoor::Open(doorPath, [this](int fd, const std::string& address) {
    acceptor->AdmitHandedOver(fd, address);
  });
  if (!opened) throw std::runtime_error(opened.error().message);
  door = std::move(opened).value();
  listener->SetRouter([doorPath](int fd, const std::string& serverName, const std::string& address) {
    // The name is tested first, so other connections never touch the door. A failed hand-over
    // returns false as well, which leaves the connection with the listener.
    return IsApartmentServerName(serverName) && HandOverSocket(doorPath, fd, address).ok();
  });
}

TlsListener::Counters TestMachine::AllCounters() const {
  TlsListener::Counters sum = listener->counters();
  if (!acceptor) return sum;
  const TlsListener::Counters& b = acceptor->counters();
  // Added field by field, so a new counter needs its own line here or the total leaves the
  // acceptor's share out.
  sum.handedOver += b.handedOver;
  sum.closedAtAccept += b.closedAtAccept;
  sum.evicted += b.evicted;
  sum.failedHandshakes += b.failedHandshakes;
  sum.refusedAccounts += b.refusedAccounts;
  sum.routed += b.routed;
  return sum;
}

TestMachine::~TestMachine() {
  // Transports hold raw pointers to the recorders in clients, and the default member order would
  // destroy clients first. The door goes before the acceptor that its handler uses.
  accepted.clear();
  door.reset();
  acceptor.reset();
  listener.reset();
  // Gives the loop a turn for deferred deletions, such as that of the door's notifier.
  SpinFor(1);
}

std::unique_ptr<ClientAttempt> StartClient(uint16_t port, const Identity& identity, const Fingerprint& machine,
                                           std::string route, TlsTimings timings) {
  PrepareLinkTests();
  auto attempt = std::make_unique<ClientAttempt>();
  auto ctx = TlsContext::Create(TlsRole::kClient, identity);
  if (!ctx) throw std::runtime_error(ctx.error().message);
  // The callback keeps this plain pointer because the unique_ptr is moved to the caller; the
  // object itself stays where it is.
  ClientAttempt* a = attempt.get();
  attempt->connector = TlsConnector::Start(
      std::move(ctx).value(), {"127.0.0.1", port, machine}, std::move(route), timings,
      [a](Result<std::unique_ptr<TlsTransport>> result) {
        a->done = true;
        a->result = result.code();
        if (result) {
          a->transport = std::move(result).value();
          a->transport->SetClient(&a->client);
        } else {
          a->message = result.error().message;
        }
      });
  return attempt;
}

std::unique_ptr<ClientAttempt> ConnectClient(uint16_t port, const Identity& identity, const Fingerprint& machine,
                                             std::string route, TlsTimings timings) {
  auto attempt = StartClient(port, identity, machine, std::move(route), timings);
  // After 20 seconds the attempt is returned unfinished, with done false and result still
  // E_UNEXPECTED, so callers check done first.
  SpinUntil([&] { return attempt->done; }, 20000);
  return attempt;
}

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  // The address has port 0, so bind picks a free one and getsockname reads it back. Closing the
  // socket frees the port, and another process may take it before the caller does.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

int RawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen backlog completes loopback connects without the listener's thread.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitPeerClosed(int fd, int timeoutMs, std::string* received) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout keeps poll from blocking the event loop, which SpinFor runs between looks.
    // Pending bytes are read off first, since the end of the stream shows up behind them.
    if (::poll(&p, 1, 0) > 0) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (n > 0 && received) received->append(buffer, static_cast<size_t>(n));
      continue;
    }
    SpinFor(5);
  }
  return false;
}

RawTlsPeer::RawTlsPeer(uint16_t port, Options options) : options_(std::move(options)) {
  thread_ = std::thread([this, port] { Run(port); });
}

RawTlsPeer::~RawTlsPeer() {
  stop_ = true;
  // The thread's reads time out after 200 ms, so it soon sees stop_ and the join does not wait for
  // the peer.
  if (thread_.joinable()) thread_.join();
}

void RawTlsPeer::Run(uint16_t port) {
  int fd = RawConnect(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (fd >= 0 && ctx) {
    if (options_.maxVersion) SSL_CTX_set_max_proto_version(ctx, options_.maxVersion);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (options_.identity) {
      SSL_CTX_use_certificate(ctx, options_.identity->certificate().get());
      SSL_CTX_use_PrivateKey(ctx, options_.foreignKey ? options_.foreignKey->key() : options_.identity->key());
      // A key that does not match the certificate can leave an error in this thread's queue.
      // SSL_get_error looks at that queue and could misjudge the handshake.
      ERR_clear_error();
    }
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!options_.serverName.empty()) SSL_set_tlsext_host_name(ssl, options_.serverName.c_str());
    int rc;
    // A receive timeout shows up as WANT_READ, and the handshake is then resumed. Success, another
    // error, stop_ or the 30-second limit ends the loop.
    do rc = SSL_connect(ssl);
    while (rc != 1 && SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ && !stop_ && std::chrono::steady_clock::now() < giveUp);
    // In TLS 1.3 the client can finish before the server has judged its certificate, so a refusal
    // may appear later as closedByPeer with handshakeOk true.
    handshakeOk = rc == 1;
  }
  if (handshakeOk) {
    std::vector<uint8_t> out = EncodeChunk(
        ChunkKind::kOpen, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(options_.route.data()), options_.route.size()));
    out.insert(out.end(), options_.afterHandshake.begin(), options_.afterHandshake.end());
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    ChunkReader reader;
    while (!stop_ && std::chrono::steady_clock::now() < giveUp) {
      // A silent peer does not read at all, so it does not notice a close and closedByPeer stays
      // false.
      if (!options_.answerPings) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      uint8_t buffer[4096];
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) {
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ) continue;  // the receive timeout passed
        closedByPeer = true;
        break;
      }
      reader.Append({buffer, static_cast<size_t>(n)});
      Chunk chunk;
      std::string why;
      // One read may hold several chunks or part of one; complete chunks are taken out here and
      // the rest waits in reader for more bytes.
      while (reader.Next(&chunk, &why) == ChunkReader::Status::kChunk) {
        if (chunk.kind == ChunkKind::kPing) {
          auto pong = EncodeChunk(ChunkKind::kPong);
          SSL_write(ssl, pong.data(), static_cast<int>(pong.size()));
        }
      }
    }
  } else if (fd >= 0) {
    // Also set when the handshake ended through stop_ or the time limit, not just when the peer
    // closed.
    closedByPeer = true;
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  // SSL_set_fd does not give the descriptor to ssl, so it is closed separately.
  if (fd >= 0) ::close(fd);
  // Set last, so a test that sees finished reads the final values of the other flags.
  finished = true;
}

}  // namespace remote::testing
