// The relay between two transports, over in-memory transport pairs.
#include "platform/remote/transport_relay.h"

#include <gtest/gtest.h>

#include "platform/remote/testing/remote_test_support.h"
#include "platform/rpc/testing/fake_transport.h"

namespace remote {
namespace {

using rpc::testing::FakeTransport;
using testing::RecordingClient;
using testing::SpinUntil;

// client <-> (relay) <-> server: the relay holds the inner ends of two pairs.
struct RelayBed {
  RelayBed() {
    testing::PrepareLinkTests();
    auto [c, ci] = FakeTransport::CreatePair();
    auto [si, s] = FakeTransport::CreatePair();
    client = std::move(c);
    server = std::move(s);
    clientInner = ci.get();
    serverInner = si.get();
    client->SetClient(&clientSeen);
    server->SetClient(&serverSeen);
    // The relay takes ownership of both inner ends, client side as index 0 and server side as
    // index 1; the tests drive only the outer ends.
    relay = std::make_unique<TransportRelay>(std::move(ci), std::move(si), [this](HRESULT hr) {
      ++closedCalls;
      closedReason = hr;
      if (destroyInHandler) relay.reset();
    });
  }
  std::unique_ptr<FakeTransport> client, server;
  FakeTransport* clientInner = nullptr;
  FakeTransport* serverInner = nullptr;
  RecordingClient clientSeen, serverSeen;
  // Declared after the recorders and the outer transports, so it is destroyed first and closes its
  // inner ends while they still exist.
  std::unique_ptr<TransportRelay> relay;
  int closedCalls = 0;
  HRESULT closedReason = S_OK;
  bool destroyInHandler = false;
};

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(TransportRelay, CarriesBytesBothWaysUnchanged) {
  RelayBed bed;
  ASSERT_EQ(bed.client->Send(Text("to the server")), S_OK);
  ASSERT_EQ(bed.server->Send(Text("to the client")), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return bed.serverSeen.Text() == "to the server" && bed.clientSeen.Text() == "to the client"; }));
  // Both texts are 13 bytes long, so the two counters match although each direction is counted
  // separately.
  EXPECT_EQ(bed.relay->forwarded(0), 13u);
  EXPECT_EQ(bed.relay->forwarded(1), 13u);
  EXPECT_TRUE(bed.relay->IsOpen());
}

TEST(TransportRelay, EndOfEitherSideClosesTheOtherOnce) {
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "client side ends" : "server side ends");
    RelayBed bed;
    (side == 0 ? bed.client : bed.server)->Cut();
    ASSERT_TRUE(SpinUntil([&] { return bed.closedCalls == 1; }));
    EXPECT_FALSE(bed.relay->IsOpen());
    EXPECT_EQ(bed.closedReason, RPC_E_DISCONNECTED);
    // The recorder to watch sits at the uncut end: with side 0 the client is cut, so the server
    // must see the close.
    RecordingClient& other = side == 0 ? bed.serverSeen : bed.clientSeen;
    ASSERT_TRUE(SpinUntil([&] { return other.closed; }));
    // Keeps the loop running a little longer, so that a second handler call would show up in the
    // count below.
    testing::SpinFor(20);
    EXPECT_EQ(bed.closedCalls, 1);
  }
}

TEST(TransportRelay, HandlerMayDestroyTheRelay) {
  RelayBed bed;
  bed.destroyInHandler = true;
  bed.server->Cut();
  ASSERT_TRUE(SpinUntil([&] { return bed.closedCalls == 1; }));
  EXPECT_EQ(bed.relay, nullptr);
  // The far end must still see its close when the relay was destroyed inside the handler, because
  // End closes both transports before it calls out.
  ASSERT_TRUE(SpinUntil([&] { return bed.clientSeen.closed; }));
}

}  // namespace
}  // namespace remote
