// The channel between real processes: re-entrant and nested calls, events to sinks in two client
// processes, peers killed with SIGKILL, error information, timeouts, and garbage sent to a live
// process. The other processes are rpc_test_peer programs under this test's own HOME and XDG
// directories.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/automation/error_info.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/internal/marshaler_registry.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/calc_object.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/peer_process.h"
#include "platform/rpc/testing/poll_count.h"
#include "platform/rpc/testing/test_hub.h"
#include "platform/rpc/testing/test_objects.h"
#include "platform/rpc/testing/variant_text.h"
#include "platform/rpc/unix_socket_transport.h"

namespace rpc {
namespace {

using testing::Peer;
using testing::SpinUntil;
using testing::TestSink;

QTemporaryDir* g_home = nullptr;

class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::EnsureApplication();
    g_home = new QTemporaryDir();
    std::string home = g_home->path().toStdString();
    std::string runtime = home + "/run";
    ::mkdir(runtime.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoRegisterMarshalTypeLib(testing::CalcTypeLib());
  }
  void TearDown() override {
    CoUninitialize();
    delete g_home;
  }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

HRESULT Call(IDispatch* d, DISPID member, std::vector<OleVariant> args, OleVariant* result = nullptr) {
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->Raw());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  OleVariant ignored;
  return d->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, (result ? result : &ignored)->Put(), nullptr,
                   nullptr);
}

OleVariant AsVariant(IDispatch* d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = d;
  return OleVariant(v);
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::SpinFor(20);
    EXPECT_EQ(TestSink::LiveCount(), 0);
    EXPECT_EQ(ProxyManager::LiveCount(), 0);
    EXPECT_EQ(CoExternalReferenceCount(), 0u);
  }
};

// The write system calls this process has made so far (read, write and their kin; a socket's
// send is not one of them): a wake-up of the own event loop is one.
uint64_t WriteSyscalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}

// A call on a socket waits on that socket: its reply ends the wait without the own event loop
// being woken through a write, call after call.
TEST_F(ProcessTest, CallsOnASocketWakeNothingButTheirOwnWait) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<testing::ICalc> calc = server.Get<testing::ICalc>("calc", testing::ICalc::iid);
  ASSERT_TRUE(calc);
  int32_t sum = 0;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(calc->Add(i, 1, &sum), S_OK);
  constexpr int kCalls = 200;
  const uint64_t before = WriteSyscalls();
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(calc->Add(i, 2, &sum), S_OK);
  const uint64_t writes = WriteSyscalls() - before;
  EXPECT_EQ(sum, kCalls - 1 + 2);
  EXPECT_LT(writes, static_cast<uint64_t>(kCalls / 10)) << writes << " writes for " << kCalls << " calls";
}

// A call whose own socket is the only thing that can bring it work (one connection, the
// apartment's listening socket besides) sleeps in its read, not in a poll: a round trip is a
// write and a read. A callback served inside the wait arrives the same way, and its reply goes
// out from there.
TEST_F(ProcessTest, ACallWithOnlyItsOwnSocketToWatchWaitsInTheReadWithoutPolling) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<testing::ICalc> calc = server.Get<testing::ICalc>("calc", testing::ICalc::iid);
  ASSERT_TRUE(calc);
  ComPtr<TestSink> sink = TestSink::Create();
  sink->onInvoke = [](const TestSink::Call& call) { return call.args[0]; };
  int32_t sum = 0;
  OleVariant arg(int32_t{7});
  VARIANT result;
  VariantInit(&result);
  // The first callback makes the listening socket and the server's connection back, if any.
  ASSERT_EQ(calc->Callback(sink.get(), arg.Raw(), &result), S_OK);
  VariantClear(&result);
  ASSERT_EQ(calc->Add(1, 1, &sum), S_OK);
  const uint32_t timeout = CoGetCallTimeout();
  CoSetCallTimeout(60000);

  struct Row {
    const char* name;
    std::function<HRESULT(int)> call;
  };
  const Row rows[] = {
      {"plain call", [&](int i) { return calc->Add(i, 2, &sum); }},
      {"call with a callback inside",
       [&](int) {
         HRESULT hr = calc->Callback(sink.get(), arg.Raw(), &result);
         VariantClear(&result);
         return hr;
       }},
  };
  constexpr int kCalls = 200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t callbacksBefore = sink->calls.size();
    const uint64_t before = testing::PollsMade();
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(row.call(i), S_OK);
    const uint64_t polls = testing::PollsMade() - before;
    EXPECT_LT(polls, static_cast<uint64_t>(kCalls / 10)) << polls << " polls for " << kCalls << " calls";
    if (row.name == rows[1].name) {
      EXPECT_EQ(sink->calls.size() - callbacksBefore, static_cast<size_t>(kCalls));
    }
  }
  EXPECT_EQ(sum, kCalls - 1 + 2);
  CoSetCallTimeout(timeout);
  sink->onInvoke = nullptr;
  sink->calls.clear();
}

// What may re-enter a waiting call is still served in its wait: a callback over the waiting
// connection, a call that arrives over another connection, and the end of the connection, which
// fails the call at once and not at its deadline.
TEST_F(ProcessTest, ACallWaitingOnItsSocketServesEveryoneAndEndsWithItsPeer) {
  Peer server({"serve"});
  Peer other({"serve"});
  ASSERT_TRUE(server.ready() && other.ready());
  ComPtr<IDispatch> object = server.Get<IDispatch>("object", IID_IDispatch);
  ComPtr<IDispatch> otherObject = other.Get<IDispatch>("object", IID_IDispatch);
  ASSERT_TRUE(object && otherObject);
  const uint32_t timeout = CoGetCallTimeout();
  CoSetCallTimeout(60000);

  // The server calls the sink back; inside that callback the sink hands itself to the other
  // peer, whose callback arrives over a second connection while two calls wait here.
  ComPtr<TestSink> sink = TestSink::Create();
  int served = 0;
  sink->onInvoke = [&](const TestSink::Call& call) {
    ++served;
    if (call.args.size() == 1 && call.args[0].AsString() == "first") {
      OleVariant inner;
      EXPECT_EQ(Call(otherObject.get(), 4, {AsVariant(sink.get()), "second"}, &inner), S_OK);
      return OleVariant("first then " + inner.AsString());
    }
    return OleVariant(call.args[0].AsString());
  };
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 4, {AsVariant(sink.get()), "first"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "first then second");
  EXPECT_EQ(served, 2);

  // The peer ends while the call waits on it: the call fails with RPC_E_DISCONNECTED.
  sink->onInvoke = [&](const TestSink::Call&) {
    server.KillHard();
    return OleVariant("gone");
  };
  EXPECT_EQ(Call(object.get(), 4, {AsVariant(sink.get()), "last"}, &result), RPC_E_DISCONNECTED);
  CoSetCallTimeout(timeout);
  sink->onInvoke = nullptr;
  sink->calls.clear();
}

// A timer that falls due while a call waits on its socket runs in the wait: here it lets the
// stopped peer go on, whose reply then ends the call. A call to a peer that stays stopped ends at
// its deadline, and its late reply is discarded.
TEST_F(ProcessTest, TimersRunWhileACallWaitsOnItsSocketAndTheDeadlineHolds) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<testing::ICalc> calc = server.Get<testing::ICalc>("calc", testing::ICalc::iid);
  ASSERT_TRUE(calc);
  int32_t sum = 0;
  ASSERT_EQ(calc->Add(1, 1, &sum), S_OK);
  const uint32_t timeout = CoGetCallTimeout();

  server.Signal(SIGSTOP);
  QTimer::singleShot(5, [&] { server.Signal(SIGCONT); });
  CoSetCallTimeout(20000);
  EXPECT_EQ(calc->Add(2, 2, &sum), S_OK) << "the timer waited for the call";
  EXPECT_EQ(sum, 4);

  server.Signal(SIGSTOP);
  CoSetCallTimeout(300);
  EXPECT_EQ(calc->Add(3, 3, &sum), RPC_E_TIMEOUT);
  CoSetCallTimeout(timeout);
  server.Signal(SIGCONT);
  ASSERT_EQ(calc->Add(4, 4, &sum), S_OK);
  EXPECT_EQ(sum, 8);
}

TEST_F(ProcessTest, CallReEnteredByCallbackOnTheSameThread) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<IDispatch> object = server.Get<IDispatch>("object", IID_IDispatch);
  ASSERT_TRUE(object);
  ComPtr<TestSink> sink = TestSink::Create();
  sink->onInvoke = [&](const TestSink::Call& call) {
    OleVariant count;
    EXPECT_EQ(Call(object.get(), 6, {}, &count), S_OK);
    return OleVariant(call.args[0].AsString() + " after " + count.AsString() + " calls");
  };
  OleVariant result;
  ASSERT_EQ(Call(object.get(), 4, {AsVariant(sink.get()), "called back"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "called back after 2 calls");
  sink->onInvoke = nullptr;
}

TEST_F(ProcessTest, NestedSyncCallsThreeDeepCompleteInsideOut) {
  // client -> server.CallSink(outer) -> client's outer sink -> server.CallSink(inner) -> inner
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<IDispatch> object = server.Get<IDispatch>("object", IID_IDispatch);
  ComPtr<TestSink> inner = TestSink::Create();
  ComPtr<TestSink> outer = TestSink::Create();
  std::vector<std::string> order;
  inner->onInvoke = [&](const TestSink::Call&) {
    order.push_back("inner");
    return OleVariant("from inner");
  };
  outer->onInvoke = [&](const TestSink::Call&) {
    order.push_back("outer begins");
    OleVariant nested;
    EXPECT_EQ(Call(object.get(), 4, {AsVariant(inner.get()), 3}, &nested), S_OK);
    order.push_back("outer got " + nested.AsString());
    return OleVariant("from outer");
  };
  OleVariant result;
  ASSERT_EQ(Call(object.get(), 4, {AsVariant(outer.get()), 1}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "from outer");
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "inner", "outer got from inner"}));
  inner->onInvoke = outer->onInvoke = nullptr;
}

TEST_F(ProcessTest, EventsReachSinksInTwoClientProcessesInConnectionOrder) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  QString hubRef = QString::fromStdString(server.value("hub"));
  Peer first({"sink", hubRef, "first"});
  ASSERT_TRUE(first.ready());
  Peer second({"sink", hubRef, "second"});
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(first.value("cookie"), "1");
  EXPECT_EQ(second.value("cookie"), "2");
  ComPtr<IDispatch> hub = server.Get<IDispatch>("hub", IID_IDispatch);
  // Each sink records itself with a nested call back to the hub while the broadcast waits.
  ASSERT_EQ(Call(hub.get(), 1, {"add"}), S_OK);
  ASSERT_EQ(Call(hub.get(), 1, {"modify"}), S_OK);
  OleVariant log;
  ASSERT_EQ(Call(hub.get(), 3, {}, &log), S_OK);
  EXPECT_EQ(log.AsString(), "first:add;second:add;first:modify;second:modify");
}

TEST_F(ProcessTest, KilledClientsReferencesAreReleasedAtOnce) {
  ComPtr<IDispatch> object = testing::TestObject::Create();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(CoMarshalInterface(&bytes, IID_IDispatch, object.get()), S_OK);
  uint64_t holdOnly = CoExternalReferenceCount();
  {
    Peer client({"hold", QString::fromStdString(MarshalledReferenceToText(bytes))});
    ASSERT_TRUE(client.ready());
    EXPECT_EQ(CoExternalReferenceCount(), holdOnly + 1);
    client.KillHard();
    // Bounded wait: the closed socket releases the dead client's reference.
    EXPECT_TRUE(SpinUntil([&] { return CoExternalReferenceCount() == holdOnly; }, 1000));
  }
  EXPECT_EQ(CoReleaseMarshalData(bytes), S_OK);
}

TEST_F(ProcessTest, KilledServerMakesTheNextCallFailWithDisconnected) {
  ComPtr<IDispatch> object;
  {
    Peer server({"serve"});
    ASSERT_TRUE(server.ready());
    object = server.Get<IDispatch>("object", IID_IDispatch);
    OleVariant result;
    ASSERT_EQ(Call(object.get(), 1, {"alive"}, &result), S_OK);
    server.KillHard();
    EXPECT_EQ(Call(object.get(), 1, {"gone"}, &result), RPC_E_DISCONNECTED);
    EXPECT_EQ(Call(object.get(), 1, {"still gone"}, &result), RPC_E_DISCONNECTED);
  }
}

TEST_F(ProcessTest, ErrorInformationCrossesWithItsDescription) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<testing::ICalc> calc = server.Get<testing::ICalc>("calc", testing::ICalc::iid);
  ASSERT_TRUE(calc);
  int32_t sum = 0;
  ASSERT_EQ(calc->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  BStr text(u"You requested 6 of part P1.  That part currently has an onhand quantity of 5.");
  EXPECT_EQ(calc->Fail(text.get()), E_UNEXPECTED);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  ErrorInfoFields fields = ReadErrorInfo(info.get());
  EXPECT_EQ(fields.description, "You requested 6 of part P1.  That part currently has an onhand quantity of 5.");
  EXPECT_EQ(fields.source, "Calc.Source");
  EXPECT_EQ(fields.iid, testing::ICalc::iid);
}

TEST_F(ProcessTest, LargeRowArraysCrossWholeInEitherOrderOfSize) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<testing::ICalc> calc = server.Get<testing::ICalc>("calc", testing::ICalc::iid);
  ASSERT_TRUE(calc);
  // From no rows to frames of megabytes and back, so each reply may reuse the buffers of a
  // larger or smaller one before it.
  for (int rows : {0, 1, 5000, 40000, 3, 40000, 5000}) {
    OleVariant got;
    ASSERT_EQ(calc->Rows(rows, got.Put()), S_OK) << rows << " rows";
    EXPECT_EQ(testing::VariantText(got.Raw()), testing::VariantText(testing::MakeRows(rows).Raw())) << rows << " rows";
  }
}

// A result built whole that is larger than a frame (about 77 MB of rows) goes in pieces.
TEST_F(ProcessTest, ARowArrayLargerThanOneFrameCrossesWhole) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<testing::ICalc> calc = server.Get<testing::ICalc>("calc", testing::ICalc::iid);
  ASSERT_TRUE(calc);
  constexpr int kRows = 800000;
  OleVariant got;
  ASSERT_EQ(calc->Rows(kRows, got.Put()), S_OK);
  ASSERT_EQ(got.HighBound(), kRows - 1);
  const OleVariant expected = testing::MakeRows(kRows);
  for (int i : {0, kRows / 2, kRows - 1})
    EXPECT_EQ(testing::VariantText(got.GetElement(i).Raw()), testing::VariantText(expected.GetElement(i).Raw())) << i;
  // The connection goes on as before.
  ASSERT_EQ(calc->Rows(3, got.Put()), S_OK);
  EXPECT_EQ(got.HighBound(), 2);
}

TEST_F(ProcessTest, CallWithoutReplyInTimeFailsWithTimeout) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<IDispatch> object = server.Get<IDispatch>("object", IID_IDispatch);
  uint32_t saved = CoGetCallTimeout();
  CoSetCallTimeout(200);
  EXPECT_EQ(Call(object.get(), 10, {int32_t{1500}}), RPC_E_TIMEOUT);
  CoSetCallTimeout(saved);
  // The late reply is dropped; the connection and the object go on.
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 1, {"after"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "after");
}

// A raw socket to a live peer's endpoint, for bad input.
class RawSocket {
 public:
  explicit RawSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::vector<uint8_t>& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads frames until the peer closes (true) or the time limit passes (false).
  bool ReadUntilClosed(std::vector<Frame>* frames) {
    FrameAssembler assembler;
    uint8_t buf[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      assembler.Append({buf, static_cast<size_t>(n)});
      Frame f;
      while (assembler.Next(&f) == FrameAssembler::Status::kFrame) frames->push_back(f);
    }
    return false;
  }
  // The next frame other than a PING (the peer says with one that it knows call chains).
  Frame ReadFrame() {
    FrameAssembler assembler;
    uint8_t buf[1];
    Frame f;
    for (int i = 0; i < (1 << 20); ++i) {
      if (::recv(fd_, buf, 1, 0) != 1) break;
      assembler.Append({buf, 1});
      if (assembler.Next(&f) == FrameAssembler::Status::kFrame && f.kind != FrameKind::kPing) return f;
    }
    return f;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string EndpointOf(const std::string& refText) {
  std::vector<uint8_t> bytes;
  if (!MarshalledReferenceFromText(refText, &bytes)) return {};
  Result<ObjectRef> ref = DecodeStandaloneRef(bytes);
  return ref ? ref.value().endpoint : std::string();
}

TEST_F(ProcessTest, GarbageSentToALiveProcessClosesOnlyThatConnection) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  ComPtr<IDispatch> object = server.Get<IDispatch>("object", IID_IDispatch);
  std::string endpoint = EndpointOf(server.value("object"));
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs = {
      {"text", std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}},
      {"oversized frame", std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0}},
      {"call before hello", std::vector<uint8_t>{8, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"bad hello", std::vector<uint8_t>{4, 0, 0, 0, 1, 0, 0, 0, 'V', 'R', 'P', 'X'}},
  };
  for (const auto& [name, bytes] : inputs) {
    RawSocket raw(endpoint);
    ASSERT_TRUE(raw.connected()) << name;
    raw.Send(bytes);
    std::vector<Frame> frames;
    EXPECT_TRUE(raw.ReadUntilClosed(&frames)) << name << ": the server did not close the connection";
    ASSERT_FALSE(frames.empty()) << name;
    EXPECT_EQ(frames.back().kind, FrameKind::kGoodbye) << name;
  }
  // The server goes on serving its other peers.
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 1, {"still here"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "still here");
}

TEST_F(ProcessTest, CallsOnUnknownOrUnheldObjectsAreRefused) {
  Peer server({"serve"});
  ASSERT_TRUE(server.ready());
  std::string endpoint = EndpointOf(server.value("object"));
  std::vector<uint8_t> refBytes;
  ASSERT_TRUE(MarshalledReferenceFromText(server.value("object"), &refBytes));
  ObjectRef ref = DecodeStandaloneRef(refBytes).value();
  RawSocket raw(endpoint);
  ASSERT_TRUE(raw.connected());
  HelloMessage hello;
  hello.apartmentId = NewGuid();
  raw.Send(EncodeHello(hello));
  Frame serverHello = raw.ReadFrame();
  EXPECT_EQ(serverHello.kind, FrameKind::kHello);
  struct Row {
    const char* name;
    uint64_t objectId;
    IID iid;
    uint16_t method;
    HRESULT expected;
  };
  const Row rows[] = {
      {"unknown object id", 987654, IID_IDispatch, 6, CO_E_OBJNOTCONNECTED},
      {"object this connection holds no reference on", ref.objectId, IID_IDispatch, 6, CO_E_OBJNOTCONNECTED},
      {"unknown IUnknown method", ref.objectId, IID_IUnknown, 77, CO_E_OBJNOTCONNECTED},
  };
  uint32_t callId = 1;
  for (const Row& row : rows) {
    WireWriter w;
    BeginCall(&w, CallHeader{callId, row.objectId, row.iid, row.method});
    w.U16(0);
    raw.Send(FinishFrame(&w, FrameKind::kCall));
    Frame reply = raw.ReadFrame();
    ASSERT_EQ(reply.kind, FrameKind::kReply) << row.name;
    WireReader r(reply.body);
    ReplyHeader h;
    ASSERT_TRUE(DecodeReplyHeader(&r, &h)) << row.name;
    EXPECT_EQ(h.callId, callId) << row.name;
    EXPECT_EQ(h.result, row.expected) << row.name << ": " << HResultHex(h.result);
    ++callId;
  }
  // A RemAddRef makes the object callable; a call with arguments that do not decode is refused.
  {
    WireWriter w;
    BeginCall(&w, CallHeader{callId++, ref.objectId, IID_IUnknown, kMethodRemAddRef});
    w.U16(1);
    w.U16(VT_UI4);
    w.U32(1);
    raw.Send(FinishFrame(&w, FrameKind::kCall));
    Frame reply = raw.ReadFrame();
    WireReader r(reply.body);
    ReplyHeader h;
    ASSERT_TRUE(DecodeReplyHeader(&r, &h));
    EXPECT_EQ(h.result, S_OK) << HResultHex(h.result);
  }
  {
    WireWriter w;
    BeginCall(&w, CallHeader{callId++, ref.objectId, IID_IDispatch, 6});
    w.U16(1);
    w.U16(VT_BSTR);  // Invoke's first argument is VT_I4
    w.U32(0);
    raw.Send(FinishFrame(&w, FrameKind::kCall));
    Frame reply = raw.ReadFrame();
    WireReader r(reply.body);
    ReplyHeader h;
    ASSERT_TRUE(DecodeReplyHeader(&r, &h));
    EXPECT_EQ(h.result, DISP_E_TYPEMISMATCH) << HResultHex(h.result);
  }
  // A truncated frame, then the end: the server releases the reference it took and goes on.
  raw.Send({200, 0, 0, 0, 2, 0, 0, 0, 1, 2});
}

// What the apartment answers a CALL sent on a raw connection.
HRESULT RawCall(RawSocket* raw, uint32_t callId, uint64_t objectId, REFIID iid, uint16_t method,
                std::optional<uint32_t> addRefs) {
  WireWriter w;
  BeginCall(&w, CallHeader{callId, objectId, iid, method});
  if (addRefs) {
    w.U16(1);
    w.U16(VT_UI4);
    w.U32(*addRefs);
  } else {
    w.U16(0);
  }
  raw->Send(FinishFrame(&w, FrameKind::kCall));
  Frame reply = raw->ReadFrame();
  if (reply.kind != FrameKind::kReply) return E_UNEXPECTED;
  WireReader r(reply.body);
  ReplyHeader h;
  if (!DecodeReplyHeader(&r, &h) || h.callId != callId) return E_UNEXPECTED;
  return h.result;
}

TEST_F(ProcessTest, ObjectIdsDifferAcrossProcessesAndCannotBeCounted) {
  Peer first({"serve"});
  Peer second({"serve"});
  ASSERT_TRUE(first.ready() && second.ready());
  std::vector<ObjectRef> refs;
  for (Peer* peer : {&first, &second}) {
    for (const char* key : {"object", "calc", "hub"}) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(MarshalledReferenceFromText(peer->value(key), &bytes)) << key;
      refs.push_back(DecodeStandaloneRef(bytes).value());
    }
  }
  EXPECT_NE(refs[0].apartmentId, refs[3].apartmentId);
  for (size_t i = 0; i < refs.size(); ++i) {
    EXPECT_GT(refs[i].objectId, 0xFFFFu) << "reference " << i;
    for (size_t j = 0; j < i; ++j) {
      const uint64_t distance =
          refs[i].objectId > refs[j].objectId ? refs[i].objectId - refs[j].objectId : refs[j].objectId - refs[i].objectId;
      EXPECT_GT(distance, 1u << 16) << "references " << j << " and " << i << " have near object ids";
    }
  }

  // A connection that was handed nothing takes no reference by counting; with the reference's id
  // (as a holder of its bytes) it does.
  RawSocket raw(refs[0].endpoint);
  ASSERT_TRUE(raw.connected());
  HelloMessage hello;
  hello.apartmentId = NewGuid();
  raw.Send(EncodeHello(hello));
  ASSERT_EQ(raw.ReadFrame().kind, FrameKind::kHello);
  uint32_t callId = 1;
  for (uint64_t id = 1; id <= 64; ++id)
    EXPECT_EQ(RawCall(&raw, callId++, id, IID_IUnknown, kMethodRemAddRef, 1), CO_E_OBJNOTCONNECTED) << "id " << id;
  EXPECT_EQ(RawCall(&raw, callId++, refs[0].objectId + 1, IID_IUnknown, kMethodRemAddRef, 1), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(RawCall(&raw, callId++, refs[0].objectId, IID_IDispatch, 3, std::nullopt), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(RawCall(&raw, callId++, refs[0].objectId, IID_IUnknown, kMethodRemAddRef, 1), S_OK);
  EXPECT_EQ(RawCall(&raw, callId++, refs[0].objectId, IID_IDispatch, 3, std::nullopt), S_OK) << "GetTypeInfoCount";
}

TEST_F(ProcessTest, ReferenceToAThirdProcessIsUsedOverItsOwnConnection) {
  // This process hands the second server a proxy of the first server's object; the second server
  // connects to the first itself and calls it (CallSink calls DISPID 1, Echo on a TestObject).
  Peer first({"serve"});
  Peer second({"serve"});
  ASSERT_TRUE(first.ready() && second.ready());
  ComPtr<IDispatch> remote = first.Get<IDispatch>("object", IID_IDispatch);
  ComPtr<IDispatch> caller = second.Get<IDispatch>("object", IID_IDispatch);
  ASSERT_TRUE(remote && caller);
  OleVariant result;
  ASSERT_EQ(Call(caller.get(), 4, {AsVariant(remote.get()), "via a third process"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "via a third process");
  // The second server keeps it (Hold); this process lets go; the object stays callable there.
  ASSERT_EQ(Call(caller.get(), 7, {AsVariant(remote.get())}), S_OK);
  remote = nullptr;
  testing::SpinFor(50);
  ASSERT_EQ(Call(caller.get(), 8, {}), S_OK);
}

// Two servers that call each other in two chains: S1 serves chain a (this process's first call),
// S2 chain b (the second); the barrier lets both go on only once both are inside Cross, so each
// calls the other's Touch while serving its own chain, and S1 at least receives S2's Touch while
// it still waits. Were calls of another chain held like calls that start one, S1 would hold S2's
// Touch until chain a ends and S2 S1's until chain b ends: both would wait until their deadline
// (short here) and fail with RPC_E_TIMEOUT.
TEST_F(ProcessTest, TwoServersCallingEachOtherInTwoChainsBothFinish) {
  ::setenv("VANTORO_CALL_TIMEOUT_MS", "8000", 1);
  Peer first({"relay"});
  Peer second({"relay"});
  ::unsetenv("VANTORO_CALL_TIMEOUT_MS");
  ASSERT_TRUE(first.ready() && second.ready());
  ComPtr<IDispatch> s1 = first.Get<IDispatch>("relay", IID_IDispatch);
  ComPtr<IDispatch> s2 = second.Get<IDispatch>("relay", IID_IDispatch);
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(Call(s1.get(), 1, {AsVariant(s2.get())}), S_OK);
  ASSERT_EQ(Call(s2.get(), 1, {AsVariant(s1.get())}), S_OK);

  std::map<int, int> arrived;
  ComPtr<TestSink> barrier = TestSink::Create();
  barrier->onInvoke = [&](const TestSink::Call& call) {
    const int step = call.args.empty() ? 0 : call.args[0].AsInteger();
    ++arrived[step];
    return OleVariant(SpinUntil([&] { return arrived[step] >= 2; }, 30000));
  };
  const uint32_t timeout = CoGetCallTimeout();
  CoSetCallTimeout(60000);
  // The second chain starts while this process serves nothing, from inside the first call's wait.
  OleVariant second2;
  bool done2 = false;
  HRESULT hr2 = E_FAIL;
  bool startedIdle = false;
  QTimer::singleShot(0, [&] {
    startedIdle = rpc::ApartmentExporter()->servingDepth() == 0;
    hr2 = Call(s2.get(), 2, {AsVariant(barrier.get())}, &second2);
    done2 = true;
  });
  OleVariant first1;
  HRESULT hr1 = Call(s1.get(), 2, {AsVariant(barrier.get())}, &first1);
  EXPECT_TRUE(SpinUntil([&] { return done2; }, 60000));
  CoSetCallTimeout(timeout);
  ASSERT_TRUE(startedIdle) << "the second call did not start a chain of its own";
  EXPECT_EQ(hr1, S_OK);
  EXPECT_EQ(hr2, S_OK);
  EXPECT_EQ(first1.AsString(), "ok") << "S2 did not serve S1's call of the other chain";
  EXPECT_EQ(second2.AsString(), "ok") << "S1 did not serve S2's call of the other chain";
  EXPECT_EQ(arrived, (std::map<int, int>{{1, 2}}));
  barrier->onInvoke = nullptr;
  barrier->calls.clear();
  ASSERT_EQ(Call(s1.get(), 1, {OleVariant(int32_t{0})}), S_OK);
  ASSERT_EQ(Call(s2.get(), 1, {OleVariant(int32_t{0})}), S_OK);
}

TEST_F(ProcessTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  QTemporaryDir dir;
  ::chmod(dir.path().toStdString().c_str(), 0777);
  std::string path = dir.path().toStdString() + "/open.sock";
  auto listener = UnixSocketListener::Listen(path, [](std::unique_ptr<Transport>) { ADD_FAILURE() << "accepted"; });
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  ::chmod(path.c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    char c;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::_exit(::recv(fd, &c, 1, 0) == 0 ? 0 : 5);  // closed at once by the listener
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(SpinUntil([&] { return listener.value()->refusedPeers() == 1; }, 5000));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace rpc
