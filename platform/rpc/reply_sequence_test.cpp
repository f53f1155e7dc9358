// Replies that arrive in a sequence of frames: a result split at any byte is read whole, and a
// sequence that is cut short, too large, interleaved with other frames, abandoned by its sender,
// or broken off by a peer that goes away fails its call (closing the connection only where the
// stream itself is broken) and leaves nothing behind.
#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>

#include "platform/rpc/internal/messages.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc {
namespace {

using testing::ChannelPair;
using testing::SpinUntil;
using testing::TestObject;

constexpr int kElements = 300;

std::vector<uint8_t> Frame(FrameKind kind, uint8_t flags, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = EncodeFrame(kind, body);
  out[5] = flags;
  return out;
}

// The body of an Invoke reply whose result is an array of kElements strings.
std::vector<uint8_t> InvokeReplyBody(uint32_t callId) {
  SAFEARRAY* rows = SafeArrayCreateVector(VT_VARIANT, 0, kElements);
  auto* items = static_cast<VARIANT*>(rows->pvData);
  for (int i = 0; i < kElements; ++i) {
    items[i].vt = VT_BSTR;
    items[i].bstrVal = SysAllocString((u"row number " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26))).c_str());
  }
  VARIANT result;
  VariantInit(&result);
  result.vt = VT_ARRAY | VT_VARIANT;
  result.parray = rows;
  WireWriter w;
  BeginReply(&w, ReplyHeader{callId, S_OK, std::nullopt});
  {
    ValueWriter v(&w, nullptr);
    v.VariantParam(result);
    v.VariantArray(nullptr, 0);
    v.UI2(0);
    v.Bstr(nullptr);
    v.Bstr(nullptr);
    v.Bstr(nullptr);
    v.UI4(0);
    v.I4(0);
    v.UI4(0);
    EXPECT_EQ(v.Finish(), S_OK);
  }
  VariantClear(&result);
  std::vector<uint8_t> bytes = w.Take();
  return std::vector<uint8_t>(bytes.begin() + kFrameHeaderSize, bytes.end());
}

std::vector<uint8_t> MoreBody(uint32_t callId, const uint8_t* from, size_t n) {
  WireWriter w;
  w.U32(callId);
  w.Bytes(from, n);
  std::vector<uint8_t> bytes = w.Take();
  return bytes;
}

// The reply cut into pieces of `piece` bytes: a continued REPLY, then MOREs, the last one final.
std::vector<std::vector<uint8_t>> Sequence(uint32_t callId, size_t piece) {
  const std::vector<uint8_t> body = InvokeReplyBody(callId);
  std::vector<std::vector<uint8_t>> frames;
  // The REPLY frame holds at least the reply's header (call id, result, error flag).
  const size_t first = std::max<size_t>(piece, 9);
  frames.push_back(Frame(FrameKind::kReply, kFrameContinued, {body.begin(), body.begin() + static_cast<long>(first)}));
  for (size_t at = first; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    const bool last = at + n == body.size();
    frames.push_back(Frame(FrameKind::kMore, last ? 0 : kFrameContinued, MoreBody(callId, body.data() + at, n)));
  }
  return frames;
}

struct Outcome {
  HRESULT hr = E_UNEXPECTED;
  VARIANT result{};
};

// Calls the object while the server's own reply is dropped and `frames(callId)` arrive instead.
Outcome CallReceiving(ChannelPair& pair, IDispatch* object,
                      const std::function<void(uint32_t callId, testing::FakeTransport* server)>& send) {
  pair.serverTransport->SetDropping(true);
  const uint32_t callId = pair.clientSide->AllocateCallId() + 1;
  QTimer::singleShot(0, [&] { send(callId, pair.serverTransport); });
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 3;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  Outcome out;
  VariantInit(&out.result);
  out.hr = object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &out.result, nullptr, nullptr);
  pair.serverTransport->SetDropping(false);
  return out;
}

void SendAll(testing::FakeTransport* server, const std::vector<std::vector<uint8_t>>& frames) {
  for (const auto& f : frames) server->InjectToPeer(f);
}

// The connection still carries calls after the failure (or not, when it was closed).
HRESULT NextCall(IDispatch* object) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 4;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  VariantClear(&result);
  return hr;
}

TEST(ReplySequenceTest, AResultSplitAtAnyByteArrivesWhole) {
  for (size_t piece : {1u, 7u, 64u, 4096u}) {
    ChannelPair pair;
    ComPtr<IDispatch> object = pair.Import<IDispatch>(TestObject::Create().get());
    Outcome out = CallReceiving(pair, object.get(), [&](uint32_t id, testing::FakeTransport* server) {
      SendAll(server, Sequence(id, piece));
    });
    ASSERT_EQ(out.hr, S_OK) << "pieces of " << piece;
    ASSERT_EQ(out.result.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(SafeArrayElementCount(out.result.parray), static_cast<ULONG>(kElements));
    auto* items = static_cast<VARIANT*>(out.result.parray->pvData);
    EXPECT_EQ(std::u16string(BstrView(items[kElements - 1].bstrVal)),
              u"row number " + std::u16string(1, static_cast<char16_t>(u'A' + (kElements - 1) % 26)));
    VariantClear(&out.result);
    EXPECT_TRUE(pair.clientSide->IsOpen());
    EXPECT_EQ(NextCall(object.get()), S_OK) << "pieces of " << piece;
  }
  EXPECT_EQ(ProxyManager::LiveCount(), 0);
  EXPECT_EQ(TestObject::LiveCount(), 0);
}

struct BadSequenceRow {
  const char* name;
  // What the peer sends for the call.
  std::function<void(uint32_t, testing::FakeTransport*)> send;
  HRESULT expected;
  // What the next call on the connection gives: S_OK while it stays open, else
  // RPC_E_DISCONNECTED (a sequence that never ended makes the next frame a violation).
  HRESULT next;
};

TEST(ReplySequenceTest, BadSequencesFailTheCallAndLeaveNothingBehind) {
  const BadSequenceRow rows[] = {
      {"truncated: the last frame ends before the results do",
       [](uint32_t id, testing::FakeTransport* s) {
         auto frames = Sequence(id, 100);
         frames.resize(frames.size() - 2);
         // The frame before the last, sent as the last one.
         frames.back()[5] = 0;
         SendAll(s, frames);
       },
       RPC_E_INVALID_DATA, S_OK},
      {"truncated: the rest never comes",
       [](uint32_t id, testing::FakeTransport* s) {
         auto frames = Sequence(id, 100);
         frames.resize(3);
         SendAll(s, frames);
       },
       RPC_E_TIMEOUT, RPC_E_DISCONNECTED},
      {"interleaved: a PING inside the sequence",
       [](uint32_t id, testing::FakeTransport* s) {
         auto frames = Sequence(id, 100);
         frames.insert(frames.begin() + 2, EncodePing(FrameKind::kPing, 9));
         SendAll(s, frames);
       },
       RPC_E_DISCONNECTED, RPC_E_DISCONNECTED},
      {"interleaved: a MORE of another call",
       [](uint32_t id, testing::FakeTransport* s) {
         auto frames = Sequence(id, 100);
         frames[1] = Sequence(id + 7, 100)[1];
         SendAll(s, frames);
       },
       RPC_E_DISCONNECTED, RPC_E_DISCONNECTED},
      {"a continued REPLY that reports a failure",
       [](uint32_t id, testing::FakeTransport* s) {
         WireWriter w;
         BeginReply(&w, ReplyHeader{id, E_FAIL, std::nullopt});
         w.U16(0);
         std::vector<uint8_t> bytes = w.Take();
         s->InjectToPeer(Frame(FrameKind::kReply, kFrameContinued, {bytes.begin() + kFrameHeaderSize, bytes.end()}));
       },
       RPC_E_DISCONNECTED, RPC_E_DISCONNECTED},
      {"abandoned by its sender",
       [](uint32_t id, testing::FakeTransport* s) {
         auto frames = Sequence(id, 100);
         frames.resize(3);
         WireWriter w;
         w.U32(id);
         w.I32(E_ACCESSDENIED);
         frames.push_back(Frame(FrameKind::kMore, kFrameAbandoned, w.Take()));
         SendAll(s, frames);
       },
       E_ACCESSDENIED, S_OK},
      {"the peer goes away in the middle",
       [](uint32_t id, testing::FakeTransport* s) {
         auto frames = Sequence(id, 100);
         frames.resize(3);
         SendAll(s, frames);
         QTimer::singleShot(20, [s] { s->Cut(); });
       },
       RPC_E_DISCONNECTED, RPC_E_DISCONNECTED},
  };
  for (const BadSequenceRow& row : rows) {
    ChannelPair pair;
    pair.client->setCallTimeoutMs(1000);
    ComPtr<IDispatch> object = pair.Import<IDispatch>(TestObject::Create().get());
    Outcome out = CallReceiving(pair, object.get(), row.send);
    EXPECT_EQ(out.hr, row.expected) << row.name;
    EXPECT_EQ(out.result.vt, VT_EMPTY) << row.name << ": a failed call leaves its result empty";
    VariantClear(&out.result);
    if (row.next == S_OK) {
      EXPECT_TRUE(pair.clientSide->IsOpen()) << row.name;
    }
    EXPECT_EQ(NextCall(object.get()), row.next) << row.name;
    object = nullptr;
  }
  EXPECT_EQ(ProxyManager::LiveCount(), 0);
  EXPECT_EQ(TestObject::LiveCount(), 0);
}

TEST(ReplySequenceTest, AReplyLargerThanTheReceiverAcceptsFailsWithOutOfMemory) {
  ASSERT_EQ(setenv("VANTORO_MAX_REPLY_BYTES", "1000", 1), 0);
  {
    ChannelPair pair;
    ComPtr<IDispatch> object = pair.Import<IDispatch>(TestObject::Create().get());
    Outcome out = CallReceiving(pair, object.get(), [](uint32_t id, testing::FakeTransport* s) {
      SendAll(s, Sequence(id, 100));
    });
    EXPECT_EQ(out.hr, E_OUTOFMEMORY);
    EXPECT_EQ(out.result.vt, VT_EMPTY);
    EXPECT_TRUE(pair.clientSide->IsOpen()) << "the rest of the sequence is read and dropped";
    EXPECT_EQ(NextCall(object.get()), S_OK);
  }
  unsetenv("VANTORO_MAX_REPLY_BYTES");
  EXPECT_EQ(ProxyManager::LiveCount(), 0);
}

TEST(ReplySequenceTest, FramesOtherThanRepliesCannotContinue) {
  for (FrameKind kind : {FrameKind::kCall, FrameKind::kPing, FrameKind::kRelease}) {
    FrameAssembler a;
    std::vector<uint8_t> f = Frame(kind, kFrameContinued, {1, 2, 3, 4});
    a.Append(f);
    rpc::Frame out;
    EXPECT_EQ(a.Next(&out), FrameAssembler::Status::kError) << FrameKindName(kind);
  }
  ChannelPair pair;
  ComPtr<IDispatch> object = pair.Import<IDispatch>(TestObject::Create().get());
  // A MORE when no sequence is open.
  pair.clientTransport->InjectToPeer(Frame(FrameKind::kMore, 0, {1, 0, 0, 0}));
  EXPECT_TRUE(SpinUntil([&] { return !pair.serverSide->IsOpen(); }));
}

}  // namespace
}  // namespace rpc
