// Call chains inside one process: an apartment that serves a broadcast and waits on a sink holds
// the calls that start a new chain until the broadcast is over, serves the sink's own call back
// and calls of other chains at once, and sends chains only to a peer that said it knows them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/automation/safe_array.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/fake_transport.h"
#include "platform/rpc/testing/raw_frame_peer.h"
#include "platform/rpc/testing/test_hub.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc {
namespace {

using testing::FakeTransport;
using testing::IID_ITestEvents;
using testing::SpinUntil;
using testing::TestHub;
using testing::TestSink;

// One connection between two apartments of this process.
struct Link {
  Link(ObjectExporter* from, ObjectExporter* to) {
    auto [a, b] = FakeTransport::CreatePair();
    fromTransport = a.get();
    fromSide = from->Attach(std::move(a));
    toSide = to->Attach(std::move(b));
    SpinUntil([&] { return fromSide->helloReceived() && toSide->helloReceived(); });
  }
  // The object of `to`'s apartment, as a proxy of `from`'s.
  template <class T>
  ComPtr<T> Import(IUnknown* object) {
    WireWriter w;
    std::vector<uint64_t> credits;
    ComPtr<T> result;
    if (FAILED(toSide->WriteObject(&w, object, IidOf<T>(), &credits))) return result;
    WireReader r(w.bytes());
    fromSide->ReadObject(&r, IidOf<T>(), result.put_void());
    return result;
  }
  FakeTransport* fromTransport;
  std::shared_ptr<Connection> fromSide;
  std::shared_ptr<Connection> toSide;
};

HRESULT Call(IDispatch* object, DISPID member, const OleVariant& arg) {
  VARIANT v = arg.Raw();
  DISPPARAMS params{&v, nullptr, 1, 0};
  return object->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

// The CALL frame of hub.Broadcast(value) as a peer would send it.
std::vector<uint8_t> BroadcastFrame(uint32_t callId, uint64_t objectId, uint64_t chain, bool starts, int32_t value) {
  WireWriter w;
  CallHeader h{callId, objectId, IID_IDispatch, 6};
  h.chain = chain;
  h.startsChain = starts;
  BeginCall(&w, h);
  ValueWriter a(&w, nullptr);
  a.I4(1);
  a.Guid(IID_NULL);
  a.UI4(0);
  a.UI2(DISPATCH_METHOD);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = value;
  a.VariantArray(&arg, 1);
  SAFEARRAY* named = SafeArrayCreateVector(VT_I4, 0, 0);
  a.Array(named, VT_I4);
  SafeArrayDestroy(named);
  SAFEARRAY* types = SafeArrayCreateVector(VT_UI2, 0, 0);
  a.Array(types, VT_UI2);
  SafeArrayDestroy(types);
  a.Bool(false);
  EXPECT_EQ(a.Finish(), S_OK);
  return FinishFrame(&w, FrameKind::kCall);
}

// The sink advised on the hub's event point through the hub's proxy, while it lives.
class Advised {
 public:
  Advised(const ComPtr<IDispatch>& hub, TestSink* sink) {
    ComPtr<IConnectionPointContainer> container = hub.As<IConnectionPointContainer>();
    if (container && container->FindConnectionPoint(IID_ITestEvents, point_.put()) == S_OK)
      ok_ = point_->Advise(static_cast<IDispatch*>(sink), &cookie_) == S_OK;
  }
  ~Advised() {
    if (ok_) point_->Unadvise(cookie_);
  }
  Advised(const Advised&) = delete;
  Advised& operator=(const Advised&) = delete;
  bool ok() const { return ok_; }

 private:
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  bool ok_ = false;
};

struct ArrivalRow {
  const char* name;
  bool hasChain;
  bool startsChain;
  std::vector<std::string> expected;
};

class CallArrivingDuringABroadcast : public ::testing::TestWithParam<ArrivalRow> {};

// A part server's broadcast of change 1 waits on a sink; meanwhile another client's call that
// would make change 2 arrives. The sink calls the server back from inside its event.
TEST_P(CallArrivingDuringABroadcast, IsHeldOnlyWhenItStartsAChain) {
  const ArrivalRow& row = GetParam();
  testing::EnsureApplication();
  ObjectExporter server(ObjectExporter::Listening::kNever);
  ObjectExporter sinkSide(ObjectExporter::Listening::kNever);
  ObjectExporter changer(ObjectExporter::Listening::kNever);
  ObjectExporter other(ObjectExporter::Listening::kNever);
  ComPtr<IDispatch> hub = TestHub::Create();
  Link sinkLink(&sinkSide, &server);
  Link changerLink(&changer, &server);
  Link otherLink(&other, &server);
  ComPtr<IDispatch> hubAtSink = sinkLink.Import<IDispatch>(hub.get());
  ComPtr<IDispatch> hubAtChanger = changerLink.Import<IDispatch>(hub.get());
  ComPtr<IDispatch> hubAtOther = otherLink.Import<IDispatch>(hub.get());
  ASSERT_TRUE(hubAtSink && hubAtChanger && hubAtOther);
  // The other client's connection has made a call, so the reply to the injected one is taken
  // for a late reply and ignored.
  ASSERT_EQ(Call(hubAtOther.get(), 2, OleVariant("hello")), S_OK);
  const uint64_t hubId = server.FindExportOf(hub.get())->id();

  std::vector<std::string> seen;
  ComPtr<TestSink> sink = TestSink::Create();
  sink->eventIid = IID_ITestEvents;
  sink->onInvoke = [&](const TestSink::Call& call) {
    const std::string v = call.args.empty() ? "?" : std::to_string(call.args[0].AsInteger());
    seen.push_back("begin " + v);
    if (v == "1") {
      otherLink.fromTransport->InjectToPeer(BroadcastFrame(1, hubId, row.hasChain ? 0x5EED : 0, row.startsChain, 2));
      EXPECT_TRUE(SpinUntil([&] { return server.heldCalls() > 0 || seen.back() == "end 2"; }));
      // The grid's read back, a call of the broadcast's own chain.
      if (SUCCEEDED(Call(hubAtSink.get(), 2, OleVariant("inside"))))
        seen.push_back("inside " + v);
    }
    seen.push_back("end " + v);
    return OleVariant();
  };
  Advised advised(hubAtSink, sink.get());
  ASSERT_TRUE(advised.ok());

  ASSERT_EQ(Call(hubAtChanger.get(), 1, OleVariant(int32_t{1})), S_OK);
  EXPECT_TRUE(SpinUntil([&] { return seen.size() >= row.expected.size(); }));
  EXPECT_EQ(seen, row.expected);
  EXPECT_EQ(server.heldCalls(), 0u);
  EXPECT_EQ(server.servingDepth(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CallArrivingDuringABroadcast,
    ::testing::Values(
        ArrivalRow{"starting_a_chain_waits_until_the_broadcast_is_over", true, true,
                   {"begin 1", "inside 1", "end 1", "begin 2", "end 2"}},
        // Its caller serves a call of that chain and may be holding ours: never held.
        ArrivalRow{"of_another_chain_is_served_inside_it", true, false,
                   {"begin 1", "begin 2", "end 2", "inside 1", "end 1"}},
        ArrivalRow{"without_a_chain_from_an_older_peer_is_served_inside_it", false, false,
                   {"begin 1", "begin 2", "end 2", "inside 1", "end 1"}}),
    [](const ::testing::TestParamInfo<ArrivalRow>& info) { return std::string(info.param.name); });

TEST(CallChainTest, HeldCallOfAConnectionThatClosesIsDropped) {
  testing::EnsureApplication();
  ObjectExporter server(ObjectExporter::Listening::kNever);
  ObjectExporter sinkSide(ObjectExporter::Listening::kNever);
  ObjectExporter changer(ObjectExporter::Listening::kNever);
  ObjectExporter other(ObjectExporter::Listening::kNever);
  ComPtr<IDispatch> hub = TestHub::Create();
  auto* hubObject = static_cast<TestHub*>(hub.get());
  Link sinkLink(&sinkSide, &server);
  Link changerLink(&changer, &server);
  auto otherLink = std::make_unique<Link>(&other, &server);
  ComPtr<IDispatch> hubAtSink = sinkLink.Import<IDispatch>(hub.get());
  ComPtr<IDispatch> hubAtChanger = changerLink.Import<IDispatch>(hub.get());
  ComPtr<IDispatch> hubAtOther = otherLink->Import<IDispatch>(hub.get());
  ASSERT_EQ(Call(hubAtOther.get(), 2, OleVariant("hello")), S_OK);
  const uint64_t hubId = server.FindExportOf(hub.get())->id();

  ComPtr<TestSink> sink = TestSink::Create();
  sink->eventIid = IID_ITestEvents;
  sink->onInvoke = [&](const TestSink::Call& call) {
    if (call.args[0].AsInteger() == 1) {
      otherLink->fromTransport->InjectToPeer(BroadcastFrame(1, hubId, 0x5EED, true, 2));
      EXPECT_TRUE(SpinUntil([&] { return server.heldCalls() == 1; }));
      otherLink->fromTransport->Cut();
      EXPECT_TRUE(SpinUntil([&] { return server.heldCalls() == 0; }));
    }
    return OleVariant();
  };
  Advised advised(hubAtSink, sink.get());
  ASSERT_TRUE(advised.ok());
  ASSERT_EQ(Call(hubAtChanger.get(), 1, OleVariant(int32_t{1})), S_OK);
  testing::SpinFor(50);
  // Only the broadcast of 1 reached the sink: the held one went with its connection.
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(hubObject->log, std::vector<std::string>{"hello"});
}

TEST(CallChainTest, ChainsAreSentOnlyToAPeerThatSaidItKnowsThem) {
  testing::RawPeerConnection link;
  ObjectExporter& apartment = link.apartment;
  FakeTransport* raw = link.raw;
  testing::RawFramePeer& peer = link.peer;
  std::shared_ptr<Connection> c = link.c;
  ASSERT_TRUE(link.SayHello());
  // This side said so right after its HELLO.
  ASSERT_GE(peer.frames.size(), 2u);
  EXPECT_EQ(peer.frames[1].kind, FrameKind::kPing);
  EXPECT_EQ(DecodePing(peer.frames[1].body).value(), kChainsNonce);

  ComPtr<IDispatch> object;
  ASSERT_EQ(link.ImportDispatch(&object), S_OK);
  auto callFlags = [&]() -> std::optional<CallHeader> {
    size_t before = peer.frames.size();
    apartment.setCallTimeoutMs(1);
    Call(object.get(), 1, OleVariant(int32_t{0}));  // nobody answers: it times out
    SpinUntil([&] { return peer.frames.size() > before; }, 1000);
    for (size_t i = before; i < peer.frames.size(); ++i) {
      if (peer.frames[i].kind != FrameKind::kCall) continue;
      WireReader r(peer.frames[i].body);
      CallHeader h;
      if (DecodeCallHeader(&r, &h)) return h;
    }
    return std::nullopt;
  };
  std::optional<CallHeader> plain = callFlags();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->chain, 0u) << "a peer that never said it knows chains gets none";

  raw->Send(EncodePing(FrameKind::kPing, kChainsNonce));
  ASSERT_TRUE(SpinUntil([&] { return c->peerKnowsChains(); }));
  std::optional<CallHeader> chained = callFlags();
  ASSERT_TRUE(chained);
  EXPECT_NE(chained->chain, 0u);
  EXPECT_TRUE(chained->startsChain) << "a call made while serving nothing starts its chain";
  // The announcement is answered as any PING and not counted as a PONG of ours.
  EXPECT_EQ(c->pongsReceived(), 0);
  object.Reset();
  raw->SetClient(nullptr);
}

}  // namespace
}  // namespace rpc
