// A connection fed malformed, out-of-order and unexpected frames by its peer: it refuses or
// closes, the apartment goes on serving its other connections, and nothing is left behind.
#include <gtest/gtest.h>

#include "platform/rpc/internal/messages.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc {
namespace {

using testing::ChannelPair;
using testing::SpinUntil;
using testing::TestObject;

// Puts raw frames into a fake transport and spins the event loop until the receiving Connection
// has reacted. Violations must end in a closed connection with its exports dropped, while a second
// connection in the same process still serves calls. The handshake tests attach a bare transport
// to an exporter, so that the injected frame is the first one its connection sees. The last test
// covers the opposite case, odd RELEASE counts that the connection must survive.
struct InjectRow {
  const char* name;
  std::vector<uint8_t> bytes;
};

// The tail after the header is the one Connection itself writes for a reply without results, so
// the call id is the only thing wrong with the frame.
std::vector<uint8_t> Reply(uint32_t callId) {
  WireWriter w;
  BeginReply(&w, ReplyHeader{callId, 0, std::nullopt});
  w.U16(0);
  return FinishFrame(&w, FrameKind::kReply);
}

TEST(BadInputTest, ViolationsCloseOnlyTheOffendingConnection) {
  // The reply's id, 500, has to lie at or beyond the server's next call id: HandleReply takes a
  // lower unknown id for a late reply and ignores it.
  const InjectRow rows[] = {
      {"unknown frame kind", {0, 0, 0, 0, 42, 0, 0, 0}},
      {"second HELLO", EncodeHello(HelloMessage{kHelloMagic, 1, NewGuid(), 1, ""})},
      {"reply to a call never made", Reply(500)},
      {"malformed RELEASE", {4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"malformed CALL", {3, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3}},
      {"PING of the wrong size", {1, 0, 0, 0, 5, 0, 0, 0, 1}},
  };
  for (const InjectRow& row : rows) {
    ChannelPair bystander;  // another connection of nothing to do with the bad one
    ChannelPair pair;
    // The temporary pointer is gone after this statement, so from here on only the export keeps
    // the object alive.
    ComPtr<IDispatch> object = bystander.Import<IDispatch>(TestObject::Create().get());
    ComPtr<IDispatch> victim = pair.Import<IDispatch>(TestObject::Create().get());
    pair.clientTransport->InjectToPeer(row.bytes);
    EXPECT_TRUE(SpinUntil([&] { return !pair.serverSide->IsOpen(); })) << row.name;
    // The offender's references were released with its connection.
    EXPECT_TRUE(SpinUntil([&] { return pair.server->exportCount() == 0; })) << row.name;
    // Close sends GOODBYE before it shuts the transport, so it is the last entry in the log.
    EXPECT_NE(pair.serverTransport->log().back().find("GOODBYE"), std::string::npos)
        << row.name << "\n" << pair.serverTransport->Dump();
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = 3;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK) << row.name;
    EXPECT_EQ(result.lVal, 3) << row.name;
    // The GOODBYE ends the client's side too, and proxies imported through it fail from then on.
    EXPECT_EQ(victim->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), RPC_E_DISCONNECTED)
        << row.name;
  }
  // Counted after the loop, when each row's proxies and connections have been destroyed.
  EXPECT_EQ(ProxyManager::LiveCount(), 0);
  EXPECT_EQ(TestObject::LiveCount(), 0);
}

TEST(BadInputTest, FrameBeforeHelloIsRefused) {
  testing::EnsureApplication();
  ObjectExporter server(ObjectExporter::Listening::kNever);
  auto [a, b] = testing::FakeTransport::CreatePair();
  testing::FakeTransport* peer = b.get();
  std::shared_ptr<Connection> c = server.Attach(std::move(a));
  // The PING itself is well formed; it is refused only because the connection still awaits its
  // HELLO.
  peer->InjectToPeer(EncodePing(FrameKind::kPing, 1));
  EXPECT_TRUE(SpinUntil([&] { return !c->IsOpen(); }));
}

TEST(BadInputTest, HelloFromTheOwnApartmentOrAnotherVersionIsRefused) {
  testing::EnsureApplication();
  ObjectExporter server(ObjectExporter::Listening::kNever);
  // Each differs from an acceptable HELLO in one field: the apartment id, the version, the magic.
  const HelloMessage hellos[] = {
      HelloMessage{kHelloMagic, 1, server.id(), 1, ""},
      HelloMessage{kHelloMagic, 2, NewGuid(), 1, ""},
      HelloMessage{0x12345678, 1, NewGuid(), 1, ""},
  };
  for (const HelloMessage& hello : hellos) {
    auto [a, b] = testing::FakeTransport::CreatePair();
    testing::FakeTransport* peer = b.get();
    std::shared_ptr<Connection> c = server.Attach(std::move(a));
    peer->InjectToPeer(EncodeHello(hello));
    EXPECT_TRUE(SpinUntil([&] { return !c->IsOpen(); })) << "version " << hello.version;
  }
}

TEST(BadInputTest, ReleaseOfMoreThanHeldOrOfUnknownObjectsIsHarmless) {
  ChannelPair pair;
  ComPtr<IDispatch> real = TestObject::Create();
  ComPtr<IDispatch> object = pair.Import<IDispatch>(real.get());
  const uint64_t id = pair.server->FindExportOf(real.get())->id();
  // Without the test's own pointer, the object lives only as long as the peer's references.
  real = nullptr;
  // The first entry names an object that was never exported, the second gives back far more
  // references than the connection holds.
  ReleaseEntry entries[] = {{id + 1, 1}, {id, 1000}};
  pair.clientTransport->InjectToPeer(EncodeRelease(entries));
  // The over-release dropped what the connection held, no more; the connection stays open.
  EXPECT_TRUE(SpinUntil([&] { return pair.server->exportCount() == 0; }));
  EXPECT_TRUE(pair.serverSide->IsOpen());
  // The proxy does not know that its reference is gone and sends a RELEASE of its own, now for an
  // unknown object; the spin lets it arrive.
  object = nullptr;
  testing::SpinFor(5);
  EXPECT_EQ(TestObject::LiveCount(), 0);
}

}  // namespace
}  // namespace rpc
