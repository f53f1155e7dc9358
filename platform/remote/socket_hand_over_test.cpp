// The route to a server process: the server name a ClientHello carries, the door a socket is
// handed through, and a link whose handshake runs behind the door while the entry point keeps
// serving the connections it does not hand on.
#include "platform/remote/socket_hand_over.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/remote/client_hello.h"
#include "platform/remote/openssl_ptr.h"
#include "platform/remote/testing/remote_test_support.h"

namespace remote {
namespace {

using testing::ConnectClient;
using testing::RawConnect;
using testing::SpinUntil;
using testing::TempHome;
using testing::TestIdentity;
using testing::TestMachine;

const char kRoute[] = "apartment:{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// The first flight a client of this system sends for route, as bytes.
std::vector<uint8_t> ClientHelloFor(const std::string& serverName) {
  auto ctx = TlsContext::Create(TlsRole::kClient, TestIdentity("alice"));
  EXPECT_TRUE(ctx.ok());
  SslPtr ssl(SSL_new(ctx.value()->get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // ssl now owns both BIOs and frees them with itself.
  SSL_set_bio(ssl.get(), in, out);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  // data points into the memory of out, so the bytes are copied before ssl goes out of scope.
  return std::vector<uint8_t>(data, data + length);
}

TEST(ClientHelloScan, FindsTheServerNameOnlyInAWholeClientHello) {
  testing::PrepareLinkTests();
  const std::string name = RouteServerName(kRoute);
  const std::vector<uint8_t> named = ClientHelloFor(name);
  const std::vector<uint8_t> unnamed = ClientHelloFor("");
  // Makes sure the cut rows below really are cut: the first half is then at least 20 bytes, well
  // past the 5 bytes of the record header.
  ASSERT_GT(named.size(), 40u);
  const std::string plain = "VRPC hello in plain text\r\n";
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    HelloScan scan;
    std::string serverName;
  } rows[] = {
      {"a ClientHello naming an apartment", named, HelloScan::kHello, name},
      {"a ClientHello without a name", unnamed, HelloScan::kHello, ""},
      {"its first half", std::vector<uint8_t>(named.begin(), named.begin() + named.size() / 2), HelloScan::kIncomplete, ""},
      {"its record header only", std::vector<uint8_t>(named.begin(), named.begin() + 5), HelloScan::kIncomplete, ""},
      {"nothing yet", {}, HelloScan::kIncomplete, ""},
      {"plain text", std::vector<uint8_t>(plain.begin(), plain.end()), HelloScan::kNotHello, ""},
      {"a handshake record of garbage", {22, 3, 1, 0, 8, 9, 9, 9, 9, 9, 9, 9, 9}, HelloScan::kNotHello, ""},
  };
  // An incomplete or foreign input must give an empty server name as well as the right scan, so no
  // row leaves a partly read name behind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HelloScanResult result = ScanClientHello(row.bytes);
    EXPECT_EQ(result.scan, row.scan);
    EXPECT_EQ(result.serverName, row.serverName);
  }
}

TEST(ClientHelloScan, ServerNameOfAnApartmentRouteHidesTheApartmentsId) {
  const std::string name = RouteServerName(kRoute);
  EXPECT_TRUE(IsApartmentServerName(name)) << name;
  // The suffix has 18 characters, so the whole name has 50. The leading 32 stay the same length
  // whatever the id is.
  EXPECT_EQ(name.size(), 32 + std::string(".apartment.vantoro").size());
  EXPECT_EQ(name.find("6b29fc40"), std::string::npos) << "the id itself stays inside the TLS";
  // One apartment, one name, whatever the letter case of its id; another apartment, another.
  EXPECT_EQ(RouteServerName("apartment:{6b29fc40-ca47-1067-b31d-00dd010662da}"), name);
  // The two ids differ in their last digit alone, which must be enough to change the name.
  EXPECT_NE(RouteServerName("apartment:{6B29FC40-CA47-1067-B31D-00DD010662DB}"), name);
  // Only apartments are served elsewhere; every other name stays with the entry point.
  EXPECT_EQ(RouteServerName("activation"), "");
  // The right prefix with something that is no id after it gives no name.
  EXPECT_EQ(RouteServerName("apartment:x"), "");
  EXPECT_FALSE(IsApartmentServerName("machine-b"));
  // The right suffix is not enough; the part before it is checked too.
  EXPECT_FALSE(IsApartmentServerName("x.apartment.vantoro"));
}

class SocketDoorTest : public ::testing::Test {
 protected:
  // SocketDoor needs the Qt application for its notifier, and the ignored SIGPIPE turns a write to
  // a closed peer into an error instead of the end of the test run.
  void SetUp() override { testing::PrepareLinkTests(); }
  TempHome home;
  std::string path() const { return home.path() + "/test.door"; }
};

TEST_F(SocketDoorTest, ASocketHandedThroughTheDoorIsTheSameConnection) {
  // Declared before the door, so it outlives the handler that refers to it.
  std::vector<std::pair<int, std::string>> received;
  auto door = SocketDoor::Open(path(), [&](int fd, const std::string& note) { received.emplace_back(fd, note); });
  ASSERT_TRUE(door.ok()) << door.error().message;
  // A socket pair stands in for the TCP connection: pair[0] is handed over, and pair[1] plays the
  // remote client.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(HandOverSocket(path(), pair[0], "192.0.2.7:50312").ok());
  ::close(pair[0]);  // the sender's copy; the door's keeps the connection open
  // The message waits in the door's queue until the event loop runs the notifier, so nothing is
  // received before this spin.
  ASSERT_TRUE(SpinUntil([&] { return !received.empty(); }));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].second, "192.0.2.7:50312");
  ASSERT_EQ(::write(pair[1], "ping", 4), 4);
  // Zero-filled, so the four bytes read are followed by a terminator and compare as a string.
  char buffer[8] = {};
  ASSERT_EQ(::read(received[0].first, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "ping");
  ::close(received[0].first);
  ::close(pair[1]);
  EXPECT_EQ(door.value()->refused(), 0);
}

TEST_F(SocketDoorTest, WithoutADoorTheSenderKeepsTheConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(HandOverSocket(path(), pair[0], "").ok()) << "no door bound";
  {
    // The door lives for this block; its destructor removes the file, so the next hand-over
    // already fails at the lstat check.
    auto door = SocketDoor::Open(path(), [](int fd, const std::string&) { ::close(fd); });
    ASSERT_TRUE(door.ok());
  }
  EXPECT_FALSE(HandOverSocket(path(), pair[0], "").ok()) << "a door that has closed";
  // If the failed hand-overs had closed pair[0], this write would fail with EPIPE.
  ASSERT_EQ(::write(pair[1], "x", 1), 1) << "the connection is still the sender's";
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(SocketDoorTest, AMessageWithoutASocketIsDropped) {
  int handed = 0;
  auto door = SocketDoor::Open(path(), [&](int fd, const std::string&) {
    ++handed;
    ::close(fd);
  });
  ASSERT_TRUE(door.ok());
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
  // The marker 'N' and the 11 characters of the address make 12 bytes. The marker, length and
  // sending user are all acceptable, which leaves the missing descriptor as the reason for the
  // refusal.
  ASSERT_EQ(::sendto(s, "N127.0.0.1:1", 12, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 12);
  ::close(s);
  // The refusal is counted when the loop reads the message. Waiting for it first gives the check
  // of handed a meaning.
  ASSERT_TRUE(SpinUntil([&] { return door.value()->refused() == 1; }));
  EXPECT_EQ(handed, 0);
}

class RoutedLinkTest : public ::testing::Test {
 protected:
  // Outlives the TestMachine local to each test, so the directory is still there when the machine
  // closes its door.
  TempHome home;
};

TEST_F(RoutedLinkTest, ALinkToAnApartmentRunsBehindTheDoorAndOthersStayAtTheEntryPoint) {
  TestMachine machine;
  machine.RouteThroughDoor(home.path() + "/apartment.door");

  auto routed = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint(), kRoute);
  ASSERT_TRUE(routed->done);
  ASSERT_EQ(routed->result, S_OK) << routed->message;
  // The client can finish before the machine's side has recorded the transport, so the loop runs
  // on until it has.
  ASSERT_TRUE(SpinUntil([&] { return machine.accepted.size() == 1; }));
  EXPECT_EQ(machine.peers.at(0).route, kRoute);
  EXPECT_EQ(machine.peers.at(0).account, "alice");
  EXPECT_EQ(machine.listener->counters().routed, 1);
  EXPECT_EQ(machine.listener->counters().handedOver, 0) << "the entry point ran no handshake of it";
  EXPECT_EQ(machine.acceptor->counters().handedOver, 1);
  // The bytes go between the client and the acceptor's transport.
  ASSERT_EQ(routed->transport->Send({'u', 'p'}), S_OK);
  // clients[0] records what arrives on accepted[0]; OnAccept adds to both lists together.
  ASSERT_TRUE(SpinUntil([&] { return machine.clients[0]->Text() == "up"; }));
  ASSERT_EQ(machine.accepted[0]->Send({'d', 'o', 'w', 'n'}), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return routed->client.Text() == "down"; }));

  // The default route "activation" has no apartment server name, so the router declines it. The
  // listener's handedOver then goes from 0 to 1 while routed stays at 1.
  auto activation = ConnectClient(machine.port(), TestIdentity("alice"), TestIdentity("machine").fingerprint());
  ASSERT_TRUE(activation->done);
  ASSERT_EQ(activation->result, S_OK) << activation->message;
  EXPECT_EQ(machine.listener->counters().handedOver, 1) << "the activation route is served at the entry point";
  EXPECT_EQ(machine.listener->counters().routed, 1);
}

TEST_F(RoutedLinkTest, AClientHelloArrivingInPiecesIsRoutedWhole) {
  TestMachine machine;
  machine.RouteThroughDoor(home.path() + "/apartment.door");
  // A client's ClientHello, sent by hand in three pieces with pauses in between.
  const std::vector<uint8_t> hello = ClientHelloFor(RouteServerName(kRoute));
  int fd = RawConnect(machine.port());
  ASSERT_GE(fd, 0);
  // Any remainder goes out as a short extra piece: 200 bytes would be sent as 66, 66, 66 and 2.
  const size_t third = hello.size() / 3;
  for (size_t at = 0; at < hello.size(); at += third) {
    const size_t n = std::min(third, hello.size() - at);
    ASSERT_EQ(::send(fd, hello.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    // Lets the listener read the piece before the next one is sent; otherwise the pieces could
    // arrive together and the test would not cover a partial hello.
    testing::SpinFor(30);
  }
  ASSERT_TRUE(SpinUntil([&] { return machine.listener->counters().routed == 1; }))
      << machine.listener->lastFailure();
  // No handshake is ever completed here, so this shows that a routed connection no longer counts
  // as pending at the listener.
  EXPECT_EQ(machine.listener->pendingHandshakes(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace remote
