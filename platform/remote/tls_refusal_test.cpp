// Every way in that must be refused, as one table: each row is a peer that must be closed before
// any application byte reaches the machine, and the answer a client of this system sees. The
// table runs twice: once on the entry point itself, and once with the connections that name an
// apartment handed through a door to an acceptor that runs the handshake, as a server process
// does.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "platform/remote/client_hello.h"
#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::ConnectClient;
using testing::RawConnect;
using testing::RawTlsPeer;
using testing::SpinUntil;
using testing::TempHome;
using testing::TestIdentity;
using testing::TestMachine;
using testing::WaitPeerClosed;

enum class Peer {
  kPlaintext,      // speaks something that is not TLS
  kTls12,          // a TLS 1.2-only OpenSSL client with a valid account certificate
  kNoCertificate,  // TLS 1.3 without a client certificate
  kForeignKey,     // presents alice's certificate but holds bob's key
  kOurClient,      // this system's connector
};

struct Row {
  const char* name;
  Peer peer;
  const char* identity;     // for kOurClient
  const char* trusts;       // the machine certificate our client pins
  bool reachesTls;          // the connection gets as far as a TLS handshake (and so is routed)
  std::function<void(TestMachine&)> configure;
  HRESULT expected;         // what our client sees (kOurClient only)
  int TlsListener::Counters::*verdict;  // the listener's count that must go up by one
};

const std::string kSecret = "APPLICATION-BYTES";

std::vector<uint8_t> SecretData() {
  return EncodeChunk(ChunkKind::kData, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSecret.data()),
                                                                kSecret.size()));
}

TEST(TlsRefusal, EveryRefusalClosesBeforeAnyApplicationByte) {
  using C = TlsListener::Counters;
  const Row rows[] = {
      {"plaintext client", Peer::kPlaintext, nullptr, nullptr, false, {}, S_OK, &C::failedHandshakes},
      {"TLS 1.2-only client", Peer::kTls12, nullptr, nullptr, true, {}, S_OK, &C::failedHandshakes},
      {"client without a certificate", Peer::kNoCertificate, nullptr, nullptr, true, {}, S_OK, &C::failedHandshakes},
      {"client with another account's key", Peer::kForeignKey, nullptr, nullptr, true, {}, S_OK, &C::failedHandshakes},
      {"client with an unknown certificate", Peer::kOurClient, "bob", "machine", true, {}, E_ACCESSDENIED,
       &C::failedHandshakes},
      {"client trusting a different machine certificate", Peer::kOurClient, "alice", "other-machine", true, {},
       E_ACCESSDENIED, &C::failedHandshakes},
      {"server with remote access disabled", Peer::kOurClient, "alice", "machine", false,
       [](TestMachine& m) { m.config.enabled = false; }, RPC_S_SERVER_UNAVAILABLE_HR, &C::closedAtAccept},
      {"account removed since the listener started", Peer::kOurClient, "alice", "machine", true,
       [](TestMachine& m) { m.config.accounts.clear(); }, E_ACCESSDENIED, &C::failedHandshakes},
      {"account with neither right", Peer::kOurClient, "alice", "machine", true,
       [](TestMachine& m) { m.config.accounts[0].mayLaunch = m.config.accounts[0].mayAccess = false; },
       E_ACCESSDENIED, &C::refusedAccounts},
  };
  const std::string apartmentRoute = "apartment:{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  for (bool routed : {false, true})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (routed ? ", handed through a door" : ", on the entry point"));
    TempHome home;
    TestMachine machine;
    if (routed) machine.RouteThroughDoor(home.path() + "/apartment.door");
    const std::string route = routed ? apartmentRoute : "activation";
    if (row.configure) row.configure(machine);
    switch (row.peer) {
      case Peer::kPlaintext: {
        int fd = RawConnect(machine.port());
        ASSERT_GE(fd, 0);
        const std::string hello = "VRPC hello in plain text\r\n" + kSecret + "\r\n";
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        std::string answer;
        EXPECT_TRUE(WaitPeerClosed(fd, 10000, &answer)) << "the machine keeps talking to a plaintext peer";
        EXPECT_EQ(answer.find(kSecret), std::string::npos);
        ::close(fd);
        break;
      }
      case Peer::kTls12:
      case Peer::kNoCertificate:
      case Peer::kForeignKey: {
        RawTlsPeer::Options options;
        options.identity = row.peer == Peer::kNoCertificate ? nullptr : &TestIdentity("alice");
        options.maxVersion = row.peer == Peer::kTls12 ? TLS1_2_VERSION : 0;
        options.afterHandshake = SecretData();
        options.route = route;
        options.serverName = RouteServerName(route);
        // Stock OpenSSL does not sign with a key that does not match the certificate, so this
        // forger ends up presenting no usable proof; the machine must refuse it just the same.
        if (row.peer == Peer::kForeignKey) options.foreignKey = &TestIdentity("bob");
        auto peer = std::make_unique<RawTlsPeer>(machine.port(), options);
        ASSERT_TRUE(SpinUntil([&] { return peer->finished.load() || peer->closedByPeer.load(); }, 15000));
        EXPECT_TRUE(peer->closedByPeer.load() || !peer->handshakeOk.load());
        break;
      }
      case Peer::kOurClient: {
        auto client =
            ConnectClient(machine.port(), TestIdentity(row.identity), TestIdentity(row.trusts).fingerprint(), route);
        ASSERT_TRUE(client->done);
        EXPECT_EQ(client->result, row.expected)
            << "expected " << HResultHex(row.expected) << ", got " << HResultHex(client->result) << " ("
            << client->message << ")";
        EXPECT_EQ(client->transport, nullptr);
        EXPECT_EQ(client->message.find("PRIVATE KEY"), std::string::npos) << client->message;
        break;
      }
    }
    // Whatever the row: the handler never ran, so no transport of the machine carried a byte.
    testing::SpinFor(20);
    EXPECT_TRUE(machine.peers.empty()) << "handed over as account " << machine.peers[0].account;
    EXPECT_TRUE(machine.accepted.empty());
    auto pending = [&] {
      return machine.listener->pendingHandshakes() + (machine.acceptor ? machine.acceptor->pendingHandshakes() : 0);
    };
    SpinUntil([&] { return pending() == 0; }, 5000);
    EXPECT_EQ(pending(), 0u) << machine.listener->lastFailure();
    EXPECT_EQ(machine.AllCounters().*row.verdict, 1) << "last failure: " << machine.listener->lastFailure()
                                                     << (machine.acceptor ? " / " + machine.acceptor->lastFailure() : "");
    // The refusal was made where the handshake ran: behind the door for a routed connection.
    EXPECT_EQ(machine.listener->counters().routed, routed && row.reachesTls ? 1 : 0);
  }
}

TEST(TlsRefusal, RouteRefusedByTheMachineReachesTheClientAsItsCode) {
  TempHome home;
  TestMachine machine;
  machine.welcome = false;
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(), "apartment:x");
  ASSERT_TRUE(client->done);
  EXPECT_EQ(client->result, E_ACCESSDENIED) << client->message;
  EXPECT_NE(client->message.find("refused the route 'apartment:x': Access is denied."), std::string::npos)
      << client->message;
  EXPECT_EQ(machine.peers.size(), 1u) << "the handler decided";
}

TEST(TlsRefusal, RoutedConnectionRefusedByTheAcceptorReachesTheClientAsItsCode) {
  TempHome home;
  TestMachine machine;
  machine.RouteThroughDoor(home.path() + "/apartment.door");
  machine.welcome = false;
  auto client = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(),
                              "apartment:{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  ASSERT_TRUE(client->done);
  EXPECT_EQ(client->result, E_ACCESSDENIED) << client->message;
  EXPECT_EQ(machine.peers.size(), 1u) << "the acceptor's handler decided";
  EXPECT_EQ(machine.listener->counters().routed, 1);
  EXPECT_EQ(machine.acceptor->counters().handedOver, 1);
}

}  // namespace
}  // namespace remote
