// Calls sent without waiting for their reply (PostInvoke): the peer serves them, and answers only
// when it never said it takes calls that want no reply; that answer is dropped as it comes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"
#include "platform/automation/safe_array.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/fake_transport.h"
#include "platform/rpc/testing/raw_frame_peer.h"
#include "platform/rpc/testing/test_hub.h"

namespace rpc {
namespace {

using testing::ChannelPair;
using testing::FakeTransport;
using testing::SpinUntil;
using testing::TestHub;

// Posts calls and looks at both ends: what the peer serves, and which frames cross the transport.
// SendCallWithoutWaiting marks a CALL as wanting no reply only after the peer has sent a PING with
// kQuietCallsNonce. The first test joins two real connections, which announce this to each other
// in Start. The second plays the peer by hand with raw frames, so it can post once before the
// announcement and once after it.
constexpr DISPID kRecord = 2;  // TestHub: Record(text)

// The argument and params live only until this returns, although the call is served later:
// PostInvoke has to put them into the frame before it returns.
HRESULT PostRecord(IDispatch* object, const std::string& text) {
  OleVariant arg(text);
  VARIANT v = arg.Raw();
  DISPPARAMS params{&v, nullptr, 1, 0};
  return PostInvoke(object, kRecord, &params);
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
int Count(const std::vector<std::string>& log, const std::string& what) {
  int n = 0;
  for (const std::string& line : log)
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

TEST(CallWithoutReplyTest, ThePeerServesItAndSendsNoReply) {
  ChannelPair pair;
  ComPtr<IDispatch> hub = TestHub::Create();
  auto* served = static_cast<TestHub*>(hub.get());
  ComPtr<IDispatch> proxy = pair.Import<IDispatch>(hub.get());
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(SpinUntil([&] { return pair.clientSide->helloReceived() && pair.serverSide->helloReceived(); }));

  // Setting up the pair may already have produced replies, so only the difference counts.
  const size_t repliesBefore = static_cast<size_t>(Count(pair.serverTransport->log(), "REPLY"));
  ASSERT_EQ(PostRecord(proxy.get(), "first"), S_OK);
  ASSERT_EQ(PostRecord(proxy.get(), "second"), S_OK);
  EXPECT_TRUE(served->log.empty()) << "PostInvoke returns before the call is served";
  EXPECT_EQ(pair.clientSide->outstandingCalls(), 0u) << "nothing waits for an answer";
  ASSERT_TRUE(SpinUntil([&] { return served->log.size() == 2; }));
  EXPECT_EQ(served->log, (std::vector<std::string>{"first", "second"})) << "served in the order sent";
  // A reply would leave after the call was served, so the loop runs on a while before the count.
  testing::SpinFor(50);
  EXPECT_EQ(static_cast<size_t>(Count(pair.serverTransport->log(), "REPLY")), repliesBefore)
      << "a call that wants no reply gets none:\n"
      << pair.serverTransport->Dump();
  EXPECT_TRUE(pair.clientSide->IsOpen());
}

TEST(CallWithoutReplyTest, APeerThatNeverSaidItTakesThemIsAskedAsUsualAndItsAnswerIsDropped) {
  testing::RawPeerConnection link;
  FakeTransport* raw = link.raw;
  testing::RawFramePeer& peer = link.peer;
  std::shared_ptr<Connection> c = link.c;
  ASSERT_TRUE(link.SayHello());
  // This side says it takes them, right after its HELLO and the chains' announcement.
  ASSERT_GE(peer.frames.size(), 3u);
  // Start sends HELLO, the chains' PING and this PING in that order, as frames 0, 1 and 2.
  EXPECT_EQ(peer.frames[2].kind, FrameKind::kPing);
  EXPECT_EQ(DecodePing(peer.frames[2].body).value(), kQuietCallsNonce);

  ComPtr<IDispatch> object;
  ASSERT_EQ(link.ImportDispatch(&object), S_OK);

  size_t before = peer.frames.size();
  ASSERT_EQ(PostRecord(object.get(), "asked"), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return peer.frames.size() > before; }));
  std::optional<CallHeader> plain = peer.LastCall();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->noReply) << "a peer that never said so would answer anyway";
  // Its answer comes, and is dropped: the connection stays as it was.
  WireWriter reply;
  // A complete reply with the id of the posted call. That id was never entered among the
  // outstanding calls but is below the next one to be given out, so HandleReply treats the frame
  // as a late reply and discards its values.
  BeginReply(&reply, ReplyHeader{plain->callId, S_OK, std::nullopt});
  ValueWriter values(&reply, nullptr);
  VARIANT empty;
  VariantInit(&empty);
  values.VariantParam(empty);
  SAFEARRAY* none = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  values.Array(none, VT_VARIANT);
  SafeArrayDestroy(none);
  ASSERT_EQ(values.Finish(), S_OK);
  raw->Send(FinishFrame(&reply, FrameKind::kReply));
  testing::SpinFor(50);
  EXPECT_TRUE(c->IsOpen()) << "the answer of a call nobody waits for is no protocol violation";

  raw->Send(EncodePing(FrameKind::kPing, kQuietCallsNonce));
  testing::SpinFor(50);
  // Taken after the spin, because the PONG to the announcement is a frame too: counted later, it
  // would end the wait below before the CALL arrived.
  before = peer.frames.size();
  ASSERT_EQ(PostRecord(object.get(), "quiet"), S_OK);
  ASSERT_TRUE(SpinUntil([&] { return peer.frames.size() > before; }));
  std::optional<CallHeader> quiet = peer.LastCall();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->noReply);
  // The announcement is answered as any PING and not counted as a PONG of ours.
  EXPECT_EQ(c->pongsReceived(), 0);
  // The proxy goes first, while the connection can still send its RELEASE; then the peer is
  // detached from the transport.
  object.Reset();
  raw->SetClient(nullptr);
}

}  // namespace
}  // namespace rpc
