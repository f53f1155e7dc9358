// The TLS link on loopback: round trips, ends, keep-alive, deadlines, floods and garbage. Both
// ends run on this thread's event loop; raw OpenSSL peers run on threads of their own.
#include "platform/remote/tls_transport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QObject>
#include <random>
#include <thread>

#include "platform/remote/client_hello.h"
#include "platform/remote/testing/remote_test_support.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/internal/marshaler_registry.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/testing/calc_object.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using testing::ConnectClient;
using testing::RawConnect;
using testing::RawTlsPeer;
using testing::SpinFor;
using testing::SpinUntil;
using testing::TempHome;
using testing::TestIdentity;
using testing::TestMachine;
using testing::WaitPeerClosed;

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

class TlsLinkTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, and its members outlive the locals of the test body,
  // so the directory is still there while a TestMachine or a door file under home.path() is in
  // use.
  TempHome home;
};

// Follows one link from the handshake to bulk data: first what each end learns about the other,
// then short texts, then a large transfer in both directions at once.
TEST_F(TlsLinkTest, MutualTlsRoundTripCarriesBytesBothWays) {
  TestMachine machine;
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_TRUE(client->done);
  ASSERT_EQ(client->result, S_OK) << client->message;
  ASSERT_EQ(client->transport->state(), TlsTransport::State::kOpen);
  EXPECT_EQ(client->transport->peerFingerprint(), TestIdentity("machine").fingerprint());
  // The two ends become ready in separate event loop steps, so the server side is waited for and
  // not assumed to be there as soon as the client is open.
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  const RemotePeer& peer = machine.peers.at(0);
  EXPECT_EQ(peer.account, "alice");
  EXPECT_EQ(peer.route, "activation");
  EXPECT_TRUE(peer.mayLaunch);
  EXPECT_TRUE(peer.mayAccess);
  EXPECT_EQ(peer.fingerprint, TestIdentity("alice").fingerprint());
  EXPECT_NE(machine.accepted[0]->Describe().find("account alice"), std::string::npos);

  ASSERT_EQ(client->transport->Send(Text("hello, ")), S_OK);
  ASSERT_EQ(client->transport->Send(Text("machine")), S_OK);
  // Two sends are compared as one text: the transport carries a stream of bytes, and the receiver
  // may not rely on where one Send ended.
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->Text() == "hello, machine"; }))
      << machine.clients[0]->Text();
  ASSERT_EQ(machine.accepted[0]->Send(Text("hello, client")), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return client->client.Text() == "hello, client"; })) << client->client.Text();

  // More than one chunk's worth, in order, both ways at once.
  std::vector<uint8_t> big(3 * 1024 * 1024 + 17);
  // The quotient keeps the pattern from repeating every 256 bytes, so a lost or swapped piece
  // shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the cast; with i * 7 alone
  // both would be 0.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  client->client.received.clear();
  machine.clients[0]->received.clear();
  ASSERT_EQ(client->transport->Send(big), S_OK);
  ASSERT_EQ(machine.accepted[0]->Send(big), S_OK);
  // The wait ends at the full size or above it, so surplus bytes do not hang the test but fail the
  // comparisons below.
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->received.size() >= big.size() &&
                                     client->client.received.size() >= big.size(); },
                        20000));
  EXPECT_TRUE(machine.clients[0]->received == big);
  EXPECT_TRUE(client->client.received == big);
}

// Calls over an open link wait in a poll on the link's sockets and read the reply in the same
// pass: the waiting call does not sleep in the event loop, call after call, and a reply larger
// than one pass reads (records OpenSSL has read ahead included) still completes its call.
TEST_F(TlsLinkTest, ACallOverAnOpenLinkWaitsOnItsSocketNotInTheEventLoop) {
  TestMachine machine;
  auto attempt = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_TRUE(attempt->done);
  ASSERT_EQ(attempt->result, S_OK) << attempt->message;
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  rpc::RegisterMarshalTypeLib(rpc::testing::CalcTypeLib());
  auto server = std::make_unique<rpc::ObjectExporter>(rpc::ObjectExporter::Listening::kNever);
  auto client = std::make_unique<rpc::ObjectExporter>(rpc::ObjectExporter::Listening::kNever);
  // Attach takes the transports over, so machine.accepted[0] and attempt->transport are empty from
  // here on and the link is reached through the two connections.
  std::shared_ptr<rpc::Connection> serverSide = server->Attach(std::move(machine.accepted[0]));
  std::shared_ptr<rpc::Connection> clientSide = client->Attach(std::move(attempt->transport));
  // The greeting of both connections is finished first, so that it neither delays the calls nor
  // adds to the sleeps counted later.
  ASSERT_TRUE(SpinUntil([&] { return serverSide->helloReceived() && clientSide->helloReceived(); }));
  ComPtr<rpc::testing::ICalc> calc;
  {
    ComPtr<rpc::testing::ICalc> object = rpc::testing::CalcObject::Create();
    // The object is marshaled into a local buffer on the server's connection and unmarshaled from
    // it on the client's. Only the reference travels this way; calls through calc then cross the
    // TLS link, although both ends live on this thread. The block drops the test's direct
    // reference, leaving the proxy.
    rpc::WireWriter w;
    std::vector<uint64_t> credits;
    ASSERT_EQ(serverSide->WriteObject(&w, object.get(), rpc::testing::ICalc::iid, &credits), S_OK);
    rpc::WireReader r(w.bytes());
    ASSERT_EQ(clientSide->ReadObject(&r, rpc::testing::ICalc::iid, calc.put_void()), S_OK);
  }
  ASSERT_TRUE(calc);
  int32_t sum = 0;
  // One call before counting starts keeps work done only on first use out of the count.
  ASSERT_EQ(calc->Add(1, 1, &sum), S_OK);

  int blocked = 0;
  QObject counter;
  // The dispatcher emits aboutToBlock before it may go to sleep, so blocked counts the sleeps of
  // the event loop. The connection ends with counter, which is declared after blocked and so is
  // destroyed before it.
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &counter,
                   [&] { ++blocked; });
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(calc->Add(i, 3, &sum), S_OK);
  // The last call adds 99 and 3, so 102 shows that the reply read is that of the last call and not
  // of an earlier one.
  EXPECT_EQ(sum, kCalls - 1 + 3);
  // Fewer than 10 sleeps in 100 calls are allowed, not zero, because timers and other events may
  // still run; one sleep per call would give 100 and fail.
  EXPECT_LT(blocked, kCalls / 10) << "the event loop slept " << blocked << " times in " << kCalls << " calls";

  // Far more than one pass reads in one reply: the wait goes on with what OpenSSL holds.
  std::u16string sent(1024 * 1024 + 5, u'a');
  // A different last character makes the direction of the text visible: Swap returns it reversed,
  // so z must come first and a last. The text has 1048581 UTF-16 units, a little over 2 MiB in
  // each direction.
  sent.back() = u'z';
  BSTR text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(sent.data()), static_cast<UINT>(sent.size()));
  double value = 2.5;
  ASSERT_EQ(calc->Swap(&text, &value), S_OK);
  ASSERT_EQ(SysStringLen(text), static_cast<UINT>(sent.size()));
  EXPECT_EQ(text[0], u'z');
  EXPECT_EQ(text[sent.size() - 1], u'a');
  EXPECT_EQ(value, -2.5);
  SysFreeString(text);

  // The proxy is released while both exporters still exist, because it belongs to the client's
  // connection. Then the client end goes, then the server end, and the event loop gets a few
  // milliseconds for what they left queued.
  calc = nullptr;
  client.reset();
  server.reset();
  SpinFor(5);
}

TEST_F(TlsLinkTest, ListenerOnEveryAddressServesLoopbackAndNamesThePeer) {
  // An empty address makes the machine listen on every address, not just on loopback.
  TestMachine machine({}, 64, /*address=*/"");
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_EQ(client->result, S_OK) << client->message;
  ASSERT_TRUE(SpinUntil([&] { return machine.peers.size() == 1; }));
  EXPECT_EQ(machine.peers[0].address.rfind("127.0.0.1:", 0), 0u) << machine.peers[0].address;
}

TEST_F(TlsLinkTest, ClosingOneEndIsReportedAtTheOtherAndSendFailsAfterwards) {
  TestMachine machine;
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_EQ(client->result, S_OK) << client->message;
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  // Bytes queued right before the close still arrive.
  ASSERT_EQ(client->transport->Send(Text("last words")), S_OK);
  // No event loop turn lies between Send and Close, so the text must get out without one.
  client->transport->Close();
  EXPECT_FALSE(client->client.closed) << "Close reports nothing to its own client";
  EXPECT_EQ(client->transport->Send(Text("x")), RPC_E_DISCONNECTED);
  // The text is checked only after the close was reported, so bytes that had not been delivered by
  // then count as lost.
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->closed; }));
  EXPECT_EQ(machine.clients[0]->closeReason, RPC_E_DISCONNECTED);
  EXPECT_EQ(machine.clients[0]->Text(), "last words");
  EXPECT_FALSE(machine.accepted[0]->IsOpen());
}

TEST_F(TlsLinkTest, TransportMayBeDestroyedInsideItsOwnCallback) {
  TestMachine machine;
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_EQ(client->result, S_OK) << client->message;
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  // Destroys the transport from inside OnTransportBytes, the hardest moment for it, as its reading
  // code is still on the stack. Any report after that raises calls above 1.
  struct Destroyer final : rpc::TransportClient {
    std::unique_ptr<TlsTransport>* owner;
    int calls = 0;
    void OnTransportBytes(std::span<const uint8_t>) override {
      ++calls;
      owner->reset();
    }
    void OnTransportClosed(HRESULT) override { ++calls; }
  } destroyer;
  // The pointer refers to an element of the accepted vector, so it holds only as long as that
  // vector does not grow; this test connects no second client.
  destroyer.owner = &machine.accepted[0];
  machine.accepted[0]->SetClient(&destroyer);
  ASSERT_EQ(client->transport->Send(Text("one")), S_OK);
  // The second text gives the transport something more to report, so a report after destruction
  // would have a cause and be noticed.
  ASSERT_EQ(client->transport->Send(Text("two")), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return destroyer.calls > 0; }));
  SpinFor(50);
  EXPECT_EQ(destroyer.calls, 1) << "nothing is reported after destruction";
  // Destroying the server end also ends the link, and the client must hear of it.
  ASSERT_TRUE(SpinUntil([&] { return client->client.closed; }));
}

TEST_F(TlsLinkTest, SilentPeerIsReportedClosedWithinTheKeepAliveBound) {
  TlsTimings timings;
  timings.keepAlive = 400ms;
  TestMachine machine(timings);
  RawTlsPeer::Options options;
  options.identity = &TestIdentity("alice");
  // The raw peer completes the handshake and names its route, but leaves PINGs unanswered, so the
  // connection stays up while the peer looks dead.
  options.answerPings = false;
  RawTlsPeer silent(machine.port(), options);
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }, 10000));
  // The bound is 0.4 s; ten seconds is a generous limit for "within the bound".
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->closed; }, 10000));
  EXPECT_EQ(machine.clients[0]->closeReason, RPC_E_DISCONNECTED);
  // An ordinary close by the peer gives RPC_E_DISCONNECTED too; only the text shows that the
  // keep-alive ended this link.
  EXPECT_NE(machine.accepted[0]->closeReason().find("no sign of life"), std::string::npos)
      << machine.accepted[0]->closeReason();
}

TEST_F(TlsLinkTest, IdleLinkWhosePeerAnswersStaysOpenPastTheBound) {
  TlsTimings timings;
  timings.keepAlive = 200ms;
  TestMachine machine(timings);
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(),
                              "activation", timings);
  ASSERT_EQ(client->result, S_OK) << client->message;
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  // One second is five times the 200 ms bound. PINGs start after a third of it, about 67 ms, so
  // the link survives only if they are answered again and again.
  SpinFor(1000);
  EXPECT_FALSE(machine.clients[0]->closed);
  EXPECT_FALSE(client->client.closed);
  EXPECT_TRUE(client->transport->IsOpen());
  ASSERT_EQ(client->transport->Send(Text("still here")), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->Text() == "still here"; }));
}

TEST_F(TlsLinkTest, SlowReaderOfALongTransferIsNotTakenForLost) {
  TlsTimings timings;
  timings.keepAlive = 300ms;
  TestMachine machine(timings);
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(),
                              "activation", timings);
  ASSERT_EQ(client->result, S_OK) << client->message;
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  // A receiver that takes 40 ms over every megabyte, and sends nothing itself.
  struct SlowReader final : rpc::TransportClient {
    size_t received = 0;
    bool closed = false;
    // The sleep blocks the thread that both ends share, so it also delays the sender's timers. At
    // 40 ms per megabyte the 32 MiB take at least 1.28 s, more than four times the 300 ms bound.
    void OnTransportBytes(std::span<const uint8_t> bytes) override {
      received += bytes.size();
      std::this_thread::sleep_for(40ms);
    }
    void OnTransportClosed(HRESULT) override { closed = true; }
  } reader;
  client->transport->SetClient(&reader);
  const size_t total = 32u << 20;
  // Send accepts the whole transfer at once and returns; 32 MiB stay well under the 256 MiB that
  // may wait unsent.
  ASSERT_EQ(machine.accepted[0]->Send(std::vector<uint8_t>(total, 0x33)), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return reader.received >= total || reader.closed || machine.clients[0]->closed; }, 60000));
  EXPECT_EQ(reader.received, total);
  EXPECT_FALSE(machine.clients[0]->closed) << machine.accepted[0]->closeReason();
  EXPECT_FALSE(reader.closed);
  // The reader is declared after the client and is destroyed before it, so the transport must let
  // go of it here.
  client->transport->SetClient(nullptr);
}

TEST_F(TlsLinkTest, HandshakeDeadlineClosesAConnectionThatNeverSpeaks) {
  TlsTimings timings;
  timings.handshakeTimeout = 300ms;
  TestMachine machine(timings);
  int fd = RawConnect(machine.port());
  ASSERT_GE(fd, 0);
  // Waits until the machine has counted the connection, so that what is tested is its deadline and
  // not a connection it has yet to accept.
  ASSERT_TRUE(SpinUntil([&] { return machine.listener->pendingHandshakes() == 1; }));
  EXPECT_TRUE(WaitPeerClosed(fd, 10000));
  ::close(fd);
  EXPECT_EQ(machine.listener->pendingHandshakes(), 0u);
  // An expired deadline counts as a failed handshake, and the connection never gets as far as the
  // accept handler.
  EXPECT_EQ(machine.listener->counters().failedHandshakes, 1);
  EXPECT_TRUE(machine.accepted.empty());
}

// Both tests of floods and garbage run twice: on the entry point alone, and with the connections
// that name an apartment handed through a door, where the ClientHello is looked at first.
const char kApartmentRoute[] = "apartment:{6B29FC40-CA47-1067-B31D-00DD010662DA}";

TEST_F(TlsLinkTest, FloodOfHalfOpenConnectionsDoesNotStopAProperClient) {
  for (bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "routed" : "on the entry point");
    TestMachine machine({}, /*maxPending=*/16);
    if (routed) machine.RouteThroughDoor(home.path() + "/apartment.door");
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
      int fd = RawConnect(machine.port());
      ASSERT_GE(fd, 0) << "connect " << i;
      flood.push_back(fd);
    }
    // A flooding connection is either still pending or has been evicted, so the sum reaches 200
    // once the machine has seen them all. With at most 16 pending, at least 200 - 16 = 184 must
    // have been evicted, which is the number checked below.
    ASSERT_TRUE(SpinUntil([&] {
      const auto& c = machine.listener->counters();
      return machine.listener->pendingHandshakes() + static_cast<size_t>(c.evicted) >= 200;
    }));
    EXPECT_LE(machine.listener->pendingHandshakes(), 16u);
    // The table of pending handshakes is full of silent connections when this client arrives, so
    // it has to be given room and must finish its handshake before it is displaced itself.
    auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(),
                                routed ? kApartmentRoute : "activation");
    EXPECT_EQ(client->result, S_OK) << client->message;
    EXPECT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
    EXPECT_LE(machine.listener->pendingHandshakes(), 16u);
    EXPECT_GE(machine.listener->counters().evicted, 184);
    // The flood sends no byte, so it names no apartment; only the proper client can be handed
    // through the door.
    EXPECT_EQ(machine.listener->counters().routed, routed ? 1 : 0);
    for (int fd : flood) ::close(fd);
  }
}

TEST_F(TlsLinkTest, ManyClientsHandshakeAtTheSameTime) {
  TestMachine machine;
  std::vector<std::unique_ptr<testing::ClientAttempt>> clients;
  // StartClient does not wait for the result, so the twelve handshakes overlap on this event loop
  // instead of running one after another.
  for (int i = 0; i < 12; ++i)
    clients.push_back(testing::StartClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint()));
  ASSERT_TRUE(SpinUntil([&] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->done; });
  }, 20000));
  for (const auto& c : clients) EXPECT_EQ(c->result, S_OK) << c->message;
  EXPECT_TRUE(SpinUntil([&] { return machine.accepted.size() == 12; }));
}

// A ClientHello as OpenSSL would send it, captured through memory BIOs.
std::vector<uint8_t> CapturedClientHello(const std::string& serverName = {}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // The server name is set only when given, so the plain capture carries none and the other names
  // the apartment.
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to ssl, so SSL_free releases them too.
  SSL_set_bio(ssl, in, out);
  // The call writes the ClientHello to out and then fails, because in holds no answer. That is
  // expected, so the result is not looked at.
  SSL_connect(ssl);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  // data points into the memory of the BIO, so the bytes are copied before SSL_free.
  std::vector<uint8_t> hello(data, data + length);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST_F(TlsLinkTest, RandomBytesAndMutatedHandshakesDoNotStopTheListener) {
  TlsTimings timings;
  timings.handshakeTimeout = 1s;
  for (bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "routed" : "on the entry point");
    TestMachine machine(timings);
    // Behind the door the bounds are the configuration's, as a server process reads them.
    machine.config.handshakeTimeoutSeconds = 1;
    if (routed) machine.RouteThroughDoor(home.path() + "/apartment.door");
    // The fixed seed keeps the random choices the same from run to run; the captured hellos still
    // differ, since OpenSSL puts fresh random values into them.
    std::mt19937 random(4711);
    // Routed, half the mutated handshakes name the apartment, so some reach the door.
    const std::vector<uint8_t> hello = CapturedClientHello();
    const std::vector<uint8_t> named = CapturedClientHello(RouteServerName(kApartmentRoute));
    ASSERT_GT(hello.size(), 50u);
    std::vector<int> waiting;
    // Even numbers send random bytes, 15 of the 30 starting like a handshake record; odd ones send
    // a damaged hello, and when routed 15 of those 30 start from the one that names the apartment.
    // Every third connection, 20 in all, closes at once and 40 wait.
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> bytes;
      if (i % 2 == 0) {
        // The length is 1 to 2000, never 0, because the first byte may be overwritten below.
        bytes.resize(1 + random() % 2000);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        if (i % 4 == 0) bytes[0] = 0x16;  // looks like a handshake record
      } else {
        bytes = routed && i % 4 == 1 ? named : hello;
        // Flips one to eight single bits. Most of the hello stays intact, so the damage reaches
        // deeper into the parsing than random bytes do.
        for (int flips = 1 + random() % 8; flips > 0; --flips) bytes[random() % bytes.size()] ^= 1 << (random() % 8);
      }
      int fd = RawConnect(machine.port());
      ASSERT_GE(fd, 0);
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (i % 3 == 0)
        ::close(fd);  // some leave at once, the others wait for the verdict
      else
        waiting.push_back(fd);
    }
    // A proper client is served while the garbage is still being judged.
    auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(),
                                routed ? kApartmentRoute : "activation");
    EXPECT_EQ(client->result, S_OK) << client->message;
    EXPECT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
    // Every garbage connection is closed by the machine: at once, or at the handshake deadline.
    for (int fd : waiting) {
      EXPECT_TRUE(WaitPeerClosed(fd, 10000));
      ::close(fd);
    }
    EXPECT_EQ(machine.peers.size(), 1u) << "no garbage connection reached the handler";
    // A handshake may be pending at the listener or, once handed through the door, at the acceptor
    // behind it, which exists only in the routed pass; both must come down to zero.
    auto pending = [&] {
      return machine.listener->pendingHandshakes() + (machine.acceptor ? machine.acceptor->pendingHandshakes() : 0);
    };
    // The result is ignored because the check that follows reports how many are left.
    SpinUntil([&] { return pending() == 0; }, 5000);
    EXPECT_EQ(pending(), 0u);
  }
}

TEST_F(TlsLinkTest, ProtocolViolationAfterOpenClosesWithInvalidData) {
  TestMachine machine;
  RawTlsPeer::Options options;
  options.identity = &TestIdentity("alice");
  // A WELCOME from the client is not part of the protocol.
  options.afterHandshake = EncodeChunk(ChunkKind::kWelcome);
  RawTlsPeer peer(machine.port(), options);
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }, 10000));
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->closed; }));
  EXPECT_EQ(machine.clients[0]->closeReason, RPC_E_INVALID_DATA);
  // The chunk must be rejected, not passed on as application data.
  EXPECT_TRUE(machine.clients[0]->received.empty());
}

TEST_F(TlsLinkTest, ConnectorReportsAnUnreachableMachine) {
  testing::PrepareLinkTests();
  // A port nobody listens on: bind one and close it again.
  TestMachine scratch;
  const uint16_t port = scratch.port();
  // Destroying the listener frees its port, which was read beforehand, so a connect to it is
  // refused.
  scratch.listener.reset();
  auto client = ConnectClient(port, TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_TRUE(client->done);
  EXPECT_EQ(client->result, RPC_S_SERVER_UNAVAILABLE_HR);
  // The message must name the machine that was tried, as the result code alone does not say which
  // one.
  EXPECT_NE(client->message.find("Cannot connect to machine '127.0.0.1'"), std::string::npos) << client->message;
}

}  // namespace
}  // namespace remote
