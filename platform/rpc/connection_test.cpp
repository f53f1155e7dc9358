// The channel over the in-memory transport: calls, values, failures, re-entrancy and lifetimes.
#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include "platform/automation/error_info.h"
#include "platform/automation/safe_array.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/test_hub.h"
#include "platform/rpc/testing/test_objects.h"
#include "platform/rpc/testing/variant_text.h"

namespace rpc {
namespace {

using testing::ChannelPair;
using testing::SpinUntil;
using testing::TestObject;
using testing::TestSink;
using testing::VariantText;

// Calls member with arguments given in declaration order.
HRESULT Call(IDispatch* d, DISPID member, std::vector<OleVariant> args, OleVariant* result = nullptr,
             EXCEPINFO* excep = nullptr) {
  // IDispatch expects the last argument first, so {sink, 7} is passed as rgvarg[0] = 7 and
  // rgvarg[1] = sink. The VARIANTs pushed here are plain struct copies that still point at the
  // strings and arrays owned by args, which lives until Invoke has returned.
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->Raw());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // Stands in when the caller wants no result, so that Invoke gets a valid result pointer on every
  // path.
  OleVariant ignored;
  OleVariant* out = result ? result : &ignored;
  UINT argErr = 0;
  return d->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, out->Put(), excep, &argErr);
}

// Gives each test a fresh pair of connected channels and checks afterwards that nothing leaked. A
// test's local pointers are gone when its body returns, before TearDown runs, so whatever is still
// counted there was kept alive by something else.
class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pair goes first because its two sides can still hold exported objects and sinks;
    // counting before that would report those as leaks.
    pair.reset();
    // Nothing may be left behind: no proxy, no test object, no sink.
    EXPECT_EQ(ProxyManager::LiveCount(), 0);
    EXPECT_EQ(TestObject::LiveCount(), 0);
    EXPECT_EQ(TestSink::LiveCount(), 0);
  }
  void SetUp() override { pair = std::make_unique<ChannelPair>(); }

  std::unique_ptr<ChannelPair> pair;
};

// Builds a one-dimensional array from its low bound and items. The high bound is inclusive: three
// items from 1 give 1 + 3 - 1 = 3, so the bounds are 1..3.
OleVariant Array(VARTYPE vt, LONG low, std::vector<OleVariant> items) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(items.size()) - 1, vt);
  for (size_t i = 0; i < items.size(); ++i) a.PutElement(low + static_cast<LONG>(i), items[i]);
  return a;
}

OleVariant TwoDimensional() {
  // Each bound is an element count followed by a low bound: two elements from -1 and three from 5,
  // so the indexes run -1..0 and 5..7. That makes 2 * 3 = 6 elements, filled in memory order with
  // 0, 11, 22, 33, 44 and 55.
  SAFEARRAYBOUND bounds[2] = {{2, -1}, {3, 5}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  for (int i = 0; i < 6; ++i) static_cast<int32_t*>(psa->pvData)[i] = i * 11;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = psa;
  // Attach takes over the array, so it is not destroyed here.
  return OleVariant::Attach(&v);
}

// Builds a VARIANT of a type that has no constructor of its own in these tests. All numeric
// members share the storage of llVal, and on a little-endian machine a narrower member reads its
// low bytes: -5 stored as 64 bits reads back as -5 through the VT_I1 member.
OleVariant Scalar(VARTYPE vt, int64_t bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return OleVariant::Attach(&v);
}

// The value is made by a function, so each row builds its own when the loop reaches it, and name
// tells which row failed.
struct ValueRow {
  const char* name;
  std::function<OleVariant()> make;
};

// Sends each value through member 1, which hands its argument back, so a value crosses the channel
// twice, once as an argument and once as a result. Input and output are compared as text, since
// two VARIANTs with equal contents can hold different pointers.
TEST_F(ConnectionTest, EveryWireValueTypeCrossesUnchanged) {
  double half = 0.5;
  int64_t halfBits;
  // A VT_DATE is a double, but Scalar takes integer bits. Copying the bytes keeps the pattern of
  // 0.5, whereas converting the number to an integer would give 0.
  std::memcpy(&halfBits, &half, 8);
  const ValueRow rows[] = {
      {"empty", [] { return OleVariant(); }},
      {"null", [] { return OleVariant::Null(); }},
      {"i4", [] { return OleVariant(int32_t{-123456}); }},
      {"r8", [] { return OleVariant(3.25); }},
      {"bool true", [] { return OleVariant(true); }},
      {"bool false", [] { return OleVariant(false); }},
      {"bstr", [] { return OleVariant(std::u16string_view(u"P-100 \u00e9\u4e2d")); }},
      {"empty bstr", [] { return OleVariant(std::u16string_view(u"")); }},
      {"bstr with zero", [] { return OleVariant(std::u16string_view(u"a\0b", 3)); }},
      {"i1", [] { return Scalar(VT_I1, -5); }},
      {"ui1", [] { return Scalar(VT_UI1, 250); }},
      {"i2", [] { return Scalar(VT_I2, -30000); }},
      {"ui2", [] { return Scalar(VT_UI2, 60000); }},
      {"ui4", [] { return Scalar(VT_UI4, 4000000000ll); }},
      {"i8", [] { return Scalar(VT_I8, -9000000000000ll); }},
      {"ui8", [] { return Scalar(VT_UI8, 9000000000000ll); }},
      {"cy", [] { return Scalar(VT_CY, 123450000); }},
      {"date", [&] { return Scalar(VT_DATE, halfBits); }},
      {"error", [] { return Scalar(VT_ERROR, static_cast<int32_t>(DISP_E_PARAMNOTFOUND)); }},
      {"i4 array 0..4", [] { return Array(VT_I4, 0, {0, 1, 2, 3, 4}); }},
      {"i4 array 1..3", [] { return Array(VT_I4, 1, {7, 8, 9}); }},
      {"empty variant array 0..-1", [] { return OleVariant::CreateArray(0, -1, VT_VARIANT); }},
      {"negative bounds", [] { return Array(VT_VARIANT, -2, {1, "x", 2.5}); }},
      {"value array", [] { return Array(VT_VARIANT, 0, {"P1", "Bolt", 0.75, 10, 2}); }},
      {"row array of value arrays",
       [] { return Array(VT_VARIANT, 0, {Array(VT_VARIANT, 0, {"P1", 1}), Array(VT_VARIANT, 0, {"P2", 2})}); }},
      {"bstr array", [] { return Array(VT_BSTR, 0, {"a", "", "ccc"}); }},
      {"bool array", [] { return Array(VT_BOOL, 0, {true, false}); }},
      {"r8 array", [] { return Array(VT_R8, 5, {1.5, -2.5}); }},
      {"two dimensions", [] { return TwoDimensional(); }},
  };
  // The temporary from Create is gone at the end of this statement. From here on the server's
  // export keeps the object alive on behalf of the proxy.
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ASSERT_TRUE(object);
  for (const ValueRow& row : rows) {
    OleVariant input = row.make();
    OleVariant output;
    HRESULT hr = Call(object.get(), 1, {input}, &output);
    EXPECT_EQ(hr, S_OK) << row.name << ": " << HResultHex(hr);
    EXPECT_EQ(VariantText(output.Raw()), VariantText(input.Raw())) << row.name;
  }
}

// The input array is still alive when the pointers are compared, so a different address proves a
// second array and cannot be the same memory used again.
TEST_F(ConnectionTest, ArraysAreCopiedIntoTheReceiver) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  OleVariant input = Array(VT_I4, 0, {1, 2});
  OleVariant output;
  ASSERT_EQ(Call(object.get(), 1, {input}, &output), S_OK);
  EXPECT_NE(output.Raw().parray, input.Raw().parray);
}

// Member 2 raises an exception with the given text. Two codes are involved: Invoke returns
// DISP_E_EXCEPTION, while the error raised by the object, E_FAIL, arrives in scode.
TEST_F(ConnectionTest, RaisedExceptionArrivesAsExcepInfo) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  EXCEPINFO excep{};
  HRESULT hr = Call(object.get(), 2, {"Unknown part number P9."}, nullptr, &excep);
  EXPECT_EQ(hr, DISP_E_EXCEPTION) << HResultHex(hr);
  EXPECT_EQ(BstrToAnsi(excep.bstrDescription), "Unknown part number P9.");
  EXPECT_EQ(BstrToAnsi(excep.bstrSource), "Test.Source");
  EXPECT_EQ(excep.scode, E_FAIL);
  // The strings in EXCEPINFO belong to the caller and have to be freed here.
  ClearExcepInfo(&excep);
}

// Member 3 fails with a plain HRESULT instead of an exception, so its details have to arrive
// through the calling thread's error object. Description, source, interface id and help context
// are each checked because each must survive the trip.
TEST_F(ConnectionTest, FailedReplyCarriesErrorInformationToTheCaller) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  HRESULT hr = Call(object.get(), 3, {"You requested 6 of part P1."});
  EXPECT_EQ(hr, E_UNEXPECTED) << HResultHex(hr);
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so it is fetched once and
  // read from info afterwards.
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  ErrorInfoFields fields = ReadErrorInfo(info.get());
  EXPECT_EQ(fields.description, "You requested 6 of part P1.");
  EXPECT_EQ(fields.source, "Test.Source");
  EXPECT_EQ(fields.iid, testing::IID_ITestErrors);
  EXPECT_EQ(fields.helpContext, 17u);
}

// Invokes the proxy directly, because the argument must point at a local variable. The new value
// has to travel back in the reply and be stored through plVal, turning 41 into 42. The last three
// pointers are null, so this also covers a caller that wants no result, exception or argument
// index.
TEST_F(ConnectionTest, ByReferenceArgumentComesBackChanged) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  int32_t value = 41;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BYREF | VT_I4;
  arg.plVal = &value;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXPECT_EQ(object->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(value, 42);
}

TEST_F(ConnectionTest, GetIDsOfNamesResolvesAndMarksUnknownNames) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"Rows")};
  DISPID id = 0;
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 9);
  // id still holds 9 from the lookup above, so finding DISPID_UNKNOWN below shows that the failed
  // lookup wrote its out value.
  names[0] = const_cast<LPOLESTR>(u"Nope");
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

// The client's call to member 4 waits while the server calls the sink, and the sink calls member 6
// on the same server object. All of this happens on one thread, so each side must serve incoming
// calls while its own call is pending.
TEST_F(ConnectionTest, CallReEnteredByCallbackOnTheSameThread) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<TestSink> sink = TestSink::Create();
  // The sink answers by calling the server again while the server's call to it waits.
  sink->onInvoke = [&](const TestSink::Call& call) {
    OleVariant count;
    EXPECT_EQ(Call(object.get(), 6, {}, &count), S_OK);
    return OleVariant(call.args[0].AsInteger() * 100 + count.AsInteger());
  };
  OleVariant result;
  // An empty variant is no sink, so this call is refused. It still counts as one call on the
  // server, which the expected result relies on.
  EXPECT_EQ(Call(object.get(), 4, {OleVariant(), OleVariant(int32_t{7})}, &result), DISP_E_TYPEMISMATCH);
  VARIANT sinkArg;
  VariantInit(&sinkArg);
  sinkArg.vt = VT_DISPATCH;
  sinkArg.pdispVal = sink.get();
  OleVariant sinkVariant(sinkArg);
  // The sink returns its argument times 100 plus the count, here 7 * 100 + 3 = 703.
  ASSERT_EQ(Call(object.get(), 4, {sinkVariant, OleVariant(int32_t{7})}, &result), S_OK);
  // The first call failed argument checks, then CallSink, then the nested Count: three calls.
  EXPECT_EQ(result.AsInteger(), 703);
  ASSERT_EQ(sink->calls.size(), 1u);
  // The callback refers to locals of this test, so it is dropped before they go.
  sink->onInvoke = nullptr;
}

// Goes one level deeper than the previous test: two calls to member 4 are open at once, and each
// reply must reach the call it belongs to. Mixed up replies would show as swapped result strings.
TEST_F(ConnectionTest, NestedSyncCallsCompleteInsideOut) {
  // client -> server.CallSink(sink A) -> A (client) -> server.CallSink(sink B) -> B (client)
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<TestSink> inner = TestSink::Create();
  ComPtr<TestSink> outer = TestSink::Create();
  std::vector<std::string> order;
  auto asVariant = [](IDispatch* d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = d;
    return OleVariant(v);
  };
  inner->onInvoke = [&](const TestSink::Call& call) {
    order.push_back("inner " + call.args[0].AsString());
    return OleVariant("inner done");
  };
  outer->onInvoke = [&](const TestSink::Call& call) {
    order.push_back("outer " + call.args[0].AsString());
    OleVariant nested;
    // Runs while the outermost call is still waiting. Its result must be the inner sink's, not the
    // one that the outer sink has yet to return.
    EXPECT_EQ(Call(object.get(), 4, {asVariant(inner.get()), OleVariant("depth 3")}, &nested), S_OK);
    order.push_back("outer got " + nested.AsString());
    return OleVariant("outer done");
  };
  OleVariant result;
  ASSERT_EQ(Call(object.get(), 4, {asVariant(outer.get()), OleVariant("depth 1")}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "outer done");
  // The third entry is written once the nested call has returned, so this order shows that the
  // inner call finished before the outer one.
  EXPECT_EQ(order, (std::vector<std::string>{"outer depth 1", "inner depth 3", "outer got inner done"}));
  inner->onInvoke = outer->onInvoke = nullptr;
}

TEST_F(ConnectionTest, ProxyReleasedDuringCallDoesNotCrash) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<TestSink> sink = TestSink::Create();
  // The sink lets go of the caller's only proxy while the call through it still waits.
  sink->onInvoke = [&](const TestSink::Call&) {
    object = nullptr;
    return OleVariant(int32_t{5});
  };
  // raw holds no reference. Once the sink has cleared object, the test itself keeps nothing that
  // would hold the proxy alive, although Invoke is still running on it.
  IDispatch* raw = object.get();
  VARIANT sinkArg;
  VariantInit(&sinkArg);
  sinkArg.vt = VT_DISPATCH;
  sinkArg.pdispVal = sink.get();
  OleVariant result;
  EXPECT_EQ(Call(raw, 4, {OleVariant(sinkArg), OleVariant(int32_t{1})}, &result), S_OK);
  EXPECT_EQ(result.AsInteger(), 5);
  // The RELEASE went after the call, and the server let go of its object.
  EXPECT_TRUE(SpinUntil([&] { return pair->server->exportCount() == 0; }));
  sink->onInvoke = nullptr;
}

TEST_F(ConnectionTest, StubDisconnectedDuringCallDoesNotCrash) {
  // A new object starts with one reference, and Attach takes that over without adding another. The
  // test keeps the object itself because it needs its beforeMember hook and must pass the same
  // pointer to Disconnect.
  ComPtr<TestObject> real = ComPtr<TestObject>::Attach(new TestObject());
  ComPtr<IDispatch> object = pair->Import<IDispatch>(real.get());
  // The hook runs on the server while the call is being served, so the object loses its connection
  // halfway through. That call must still deliver its result; the next one is refused.
  real->beforeMember = [&] { pair->server->Disconnect(real.get()); };
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 1, {"still served"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "still served");
  real->beforeMember = nullptr;
  EXPECT_EQ(Call(object.get(), 1, {"too late"}, &result), CO_E_OBJNOTCONNECTED);
}

// The sink cuts the transport while the client's call is waiting for its reply. The waiting call
// must end with RPC_E_DISCONNECTED rather than run into its timeout, and later calls on the dead
// proxy must give the same code.
TEST_F(ConnectionTest, PeerGoneMidCallFailsAtOnceWithDisconnected) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<TestSink> sink = TestSink::Create();
  sink->onInvoke = [&](const TestSink::Call&) {
    pair->serverTransport->Cut();
    return OleVariant();
  };
  VARIANT sinkArg;
  VariantInit(&sinkArg);
  sinkArg.vt = VT_DISPATCH;
  sinkArg.pdispVal = sink.get();
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 4, {OleVariant(sinkArg), OleVariant(int32_t{1})}, &result), RPC_E_DISCONNECTED);
  EXPECT_EQ(Call(object.get(), 1, {1}, &result), RPC_E_DISCONNECTED);
  // Both sides let go of what the other held.
  EXPECT_TRUE(SpinUntil([&] { return pair->server->exportCount() == 0 && pair->client->exportCount() == 0; }));
  sink->onInvoke = nullptr;
}

TEST_F(ConnectionTest, CallWithoutReplyTimesOutAndLateReplyIsDiscarded) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  // A short limit keeps the test quick. The server's transport is then blocked, so the call is
  // delivered but its reply is held back beyond the 100 ms.
  pair->client->setCallTimeoutMs(100);
  pair->serverTransport->SetBlocking(true);
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 1, {"slow"}, &result), RPC_E_TIMEOUT);
  pair->serverTransport->SetBlocking(false);
  // The late reply arrives, is dropped, and the connection goes on.
  testing::SpinFor(20);
  EXPECT_TRUE(pair->clientSide->IsOpen());
  // If the late reply were taken for the answer to this call, the result would be "slow" instead
  // of "next".
  EXPECT_EQ(Call(object.get(), 1, {"next"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "next");
}

TEST_F(ConnectionTest, CallWaitingWhileTheApplicationQuitsStillEndsAtItsDeadline) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  pair->client->setCallTimeoutMs(100);
  pair->serverTransport->SetBlocking(true);
  // The call runs inside the application's own loop, and quit arrives while it waits: from then
  // on every nested exec returns at once, and the wait must neither spin on that nor miss its
  // deadline.
  HRESULT hr = S_OK;
  // Posted with 0 ms, so the call starts once exec below is running. The quit follows 10 ms later,
  // well inside the 100 ms that the call may wait.
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(10, [] { QCoreApplication::quit(); });
    OleVariant result;
    hr = Call(object.get(), 1, {"slow"}, &result);
  });
  QCoreApplication::exec();
  // hr starts as S_OK, so this also fails if the posted call never ran.
  EXPECT_EQ(hr, RPC_E_TIMEOUT);
  pair->serverTransport->SetBlocking(false);
  // Lets the reply that was held back arrive and be dropped before the pair is taken down.
  testing::SpinFor(20);
}

// Both proxies are still held by the client when the transport is cut, so no release is ever sent
// for them. The server must let go of its two objects because the connection closed, which the
// live count of 0 shows.
TEST_F(ConnectionTest, ClosedConnectionReleasesThePeersReferencesAtOnce) {
  ComPtr<IDispatch> a = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<IDispatch> b = pair->Import<IDispatch>(TestObject::Create().get());
  EXPECT_EQ(pair->server->ExternalReferences(), 2u);
  pair->clientTransport->Cut();
  EXPECT_TRUE(SpinUntil([&] { return TestObject::LiveCount() == 0; }));
  EXPECT_EQ(pair->server->exportCount(), 0u);
  OleVariant result;
  EXPECT_EQ(Call(a.get(), 1, {1}, &result), RPC_E_DISCONNECTED);
}

// Importing one object three times gives the client one proxy but charges three external
// references on the server. When the last pointer goes, the proxy must return all three at once.
TEST_F(ConnectionTest, ReferencesToOneObjectGoBackInOneRelease) {
  ComPtr<IDispatch> real = TestObject::Create();
  ComPtr<IDispatch> first = pair->Import<IDispatch>(real.get());
  ComPtr<IDispatch> second = pair->Import<IDispatch>(real.get());
  ComPtr<IDispatch> third = pair->Import<IDispatch>(real.get());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(pair->server->ExternalReferences(), 3u);
  size_t before = pair->clientTransport->log().size();
  first = second = third = nullptr;
  EXPECT_TRUE(SpinUntil([&] { return pair->server->exportCount() == 0; }));
  const auto& log = pair->clientTransport->log();
  // Exactly one new frame: three separate releases would add three entries to the log.
  ASSERT_EQ(log.size(), before + 1) << pair->clientTransport->Dump();
  EXPECT_NE(log.back().find("RELEASE"), std::string::npos);
}

// A proxy that the server made for a call's argument goes when the call has been served: its
// RELEASE reaches the client before the REPLY, as ever, but in the same write.
TEST_F(ConnectionTest, ReleaseOfACallsArgumentGoesOutWithTheReply) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<TestSink> sink = TestSink::Create();
  // Returns its own argument, so the string "back" travels to the client and home again.
  sink->onInvoke = [](const TestSink::Call& call) { return call.args[0]; };
  VARIANT sinkArg;
  VariantInit(&sinkArg);
  sinkArg.vt = VT_DISPATCH;
  sinkArg.pdispVal = sink.get();
  // Importing the object has already put frames in the log, so the checks below count from here.
  const size_t framesBefore = pair->serverTransport->log().size();
  const int sendsBefore = pair->serverTransport->sends();
  OleVariant result;
  ASSERT_EQ(Call(object.get(), 4, {OleVariant(sinkArg), "back"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "back");
  const std::vector<std::string>& log = pair->serverTransport->log();
  // The server sends three frames for this call: its call to the sink, the release of the sink's
  // proxy and the reply. Their order matters: the client must see the release before the reply.
  ASSERT_EQ(log.size(), framesBefore + 3) << pair->serverTransport->Dump();
  EXPECT_NE(log[framesBefore].find("CALL"), std::string::npos) << pair->serverTransport->Dump();
  EXPECT_NE(log[framesBefore + 1].find("RELEASE"), std::string::npos) << pair->serverTransport->Dump();
  EXPECT_NE(log[framesBefore + 2].find("REPLY"), std::string::npos) << pair->serverTransport->Dump();
  // Three frames in two writes: the release waited for the reply and went out together with it.
  EXPECT_EQ(pair->serverTransport->sends() - sendsBefore, 2) << "the callback, then the release with the reply";
  EXPECT_TRUE(SpinUntil([&] { return pair->client->ExternalReferences() == 0; }));
  sink->onInvoke = nullptr;
  sink->calls.clear();
}

// The client passes a proxy for one server object as an argument to another object on the same
// server. The reference must be resolved to the real object on arrival.
TEST_F(ConnectionTest, ObjectSentBackToItsExporterIsTheObjectItself) {
  ComPtr<TestObject> holder = ComPtr<TestObject>::Attach(new TestObject());
  ComPtr<IDispatch> remoteHolder = pair->Import<IDispatch>(holder.get());
  ComPtr<IDispatch> other = TestObject::Create();
  ComPtr<IDispatch> remoteOther = pair->Import<IDispatch>(other.get());
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = remoteOther.get();
  // Hold(remoteOther): the server receives its own object, not a proxy of a proxy.
  ASSERT_EQ(Call(remoteHolder.get(), 7, {OleVariant(v)}), S_OK);
  // The two are remoteHolder and remoteOther. A third would mean that the server had wrapped its
  // own object in a proxy.
  EXPECT_EQ(ProxyManager::LiveCount(), 2);
  ASSERT_EQ(Call(remoteHolder.get(), 8, {}), S_OK);
}

// A refused interface must come back as E_NOINTERFACE from the remote object and leave the out
// pointer null.
TEST_F(ConnectionTest, RemoteQueryInterfaceAnswersAndRefuses) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
  ComPtr<IUnknown> none;
  EXPECT_EQ(object->QueryInterface(testing::IID_ITestErrors, none.put_void()), E_NOINTERFACE);
  EXPECT_FALSE(none);
}

TEST_F(ConnectionTest, PingIsAnsweredWithPong) {
  pair->clientSide->SendPing(99);
  // The answer comes back through the event loop, so the counter is polled.
  EXPECT_TRUE(SpinUntil([&] { return pair->clientSide->pongsReceived() == 1; }));
}

TEST_F(ConnectionTest, NoExternalReferencesHookFiresWhenTheLastReferenceGoes) {
  int fired = 0;
  pair->server->SetNoExternalReferencesHook([&] { ++fired; });
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  // Gives a premature call of the hook time to happen before the count is checked; the client
  // still holds its reference here.
  testing::SpinFor(5);
  EXPECT_EQ(fired, 0);
  object = nullptr;
  EXPECT_TRUE(SpinUntil([&] { return fired == 1; }));
}

// Checks that a reply with 10000 rows arrives whole. The bounds and the first cell of the last row
// are compared, as a reply cut short would lose its end first.
TEST_F(ConnectionTest, LargeRowArrayCrosses) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  OleVariant rows;
  ASSERT_EQ(Call(object.get(), 9, {int32_t{10000}}, &rows), S_OK);
  EXPECT_EQ(rows.LowBound(), 0);
  EXPECT_EQ(rows.HighBound(), 9999);
  EXPECT_EQ(rows.GetElement(9999).GetElement(0).AsString(), "P109999");
}

}  // namespace
}  // namespace rpc

namespace rpc {
namespace {

// Walks the life of an event sink across the channel: find the connection point, advise, receive a
// broadcast, list the connections and unadvise. The later steps depend on the cookie that Advise
// returned.
TEST_F(ConnectionTest, SinkAdvisedThroughRemoteConnectionPointReceivesBroadcasts) {
  ComPtr<IDispatch> hub = pair->Import<IDispatch>(testing::TestHub::Create().get());
  ComPtr<IConnectionPointContainer> container = hub.As<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(testing::IID_ITestEvents, point.put()), S_OK);
  IID served = GUID_NULL;
  EXPECT_EQ(point->GetConnectionInterface(&served), S_OK);
  EXPECT_EQ(served, testing::IID_ITestEvents);
  ComPtr<TestSink> sink = TestSink::Create();
  sink->eventIid = testing::IID_ITestEvents;
  DWORD cookie = 0;
  HRESULT hr = point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr);
  EXPECT_EQ(cookie, 1u);
  ASSERT_EQ(Call(hub.get(), 1, {"event"}), S_OK);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].args[0].AsString(), "event");
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  CONNECTDATA data[3];
  ULONG fetched = 0;
  // There is room for three and one sink is connected. The proxy asks for 3, gets 1, stops at the
  // short batch and returns S_FALSE with fetched set to 1.
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, 1u);
  // The sink came back to its own apartment as itself.
  ComPtr<IUnknown> sinkIdentity;
  // COM identity is compared through IUnknown pointers, so the sink is asked for its own rather
  // than using whichever base the local pointer has.
  sink->QueryInterface(IID_IUnknown, sinkIdentity.put_void());
  EXPECT_EQ(data[0].pUnk, sinkIdentity.get());
  // Next gave the caller this reference, and CONNECTDATA does not release it.
  data[0].pUnk->Release();
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // The connection is already gone, so the server's own error code must come back unchanged
  // through the proxy.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

}  // namespace
}  // namespace rpc

namespace rpc {
namespace {

// Covers the factory's calls over the channel: creating an object, refusing an outer object,
// refusing an interface and locking. The created object is called once, which shows that it works
// as a proxy of its own.
TEST_F(ConnectionTest, ClassFactoryCreatesRemoteInstances) {
  ComPtr<IClassFactory> real = testing::TestFactory::Create();
  ComPtr<IClassFactory> factory = pair->Import<IClassFactory>(real.get());
  ASSERT_TRUE(factory);
  ComPtr<IDispatch> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.put_void()), S_OK);
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 1, {"made remotely"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "made remotely");
  ComPtr<IUnknown> none;
  EXPECT_EQ(factory->CreateInstance(object.get(), IID_IUnknown, none.put_void()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, testing::IID_ITestErrors, none.put_void()), E_NOINTERFACE);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  // Reads the counter on the real factory, not on the proxy, which proves that the lock reached
  // the server.
  EXPECT_EQ(static_cast<testing::TestFactory*>(real.get())->locks, 1);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(static_cast<testing::TestFactory*>(real.get())->locks, 0);
}

TEST_F(ConnectionTest, ConnectionPointsAreEnumeratedRemotely) {
  ComPtr<IDispatch> hub = pair->Import<IDispatch>(testing::TestHub::Create().get());
  ComPtr<IConnectionPointContainer> container = hub.As<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
  IConnectionPoint* found[2] = {nullptr, nullptr};
  ULONG fetched = 0;
  // The hub has one connection point and two are asked for, so the answer is S_FALSE with one
  // element, and found[1] must not be used.
  EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  IID iid = GUID_NULL;
  EXPECT_EQ(found[0]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, testing::IID_ITestEvents);
  ComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(found[0]->GetConnectionPointContainer(back.put()), S_OK);
  // Asking the point for its container leads back to an object the client already has a proxy for,
  // so the same pointer must come back and not a second proxy.
  EXPECT_EQ(back.get(), container.get());
  found[0]->Release();
  EXPECT_EQ(points->Reset(), S_OK);
  ComPtr<IEnumConnectionPoints> clone;
  // Cloned after Reset, so the copy starts at the first point. Taken from the spent enumerator,
  // its Next would have found nothing.
  EXPECT_EQ(points->Clone(clone.put()), S_OK);
  // fetched may be null here because exactly one element is asked for. S_OK then says that
  // found[0] was filled and has to be released.
  EXPECT_EQ(clone->Next(1, found, nullptr), S_OK);
  found[0]->Release();
  ComPtr<IConnectionPoint> missing;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, missing.put()), CONNECT_E_NOCONNECTION);
}

}  // namespace
}  // namespace rpc

namespace rpc {
namespace {

// Here the call itself is lost on its way out, so no late reply can follow, unlike the test that
// holds back the reply. Dropping must cost that one call and leave the channel usable for the
// next.
TEST_F(ConnectionTest, DroppedCallTimesOutAndTheNextOneGoesThrough) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  pair->client->setCallTimeoutMs(100);
  pair->clientTransport->SetDropping(true);
  OleVariant result;
  EXPECT_EQ(Call(object.get(), 1, {"lost"}, &result), RPC_E_TIMEOUT);
  // The lost frame is still logged and marked, which shows that the timeout came from dropping the
  // call and not from failing to send it.
  EXPECT_NE(pair->clientTransport->log().back().find("CALL"), std::string::npos);
  EXPECT_NE(pair->clientTransport->log().back().find("(dropped)"), std::string::npos);
  pair->clientTransport->SetDropping(false);
  EXPECT_EQ(Call(object.get(), 1, {"found"}, &result), S_OK);
  EXPECT_EQ(result.AsString(), "found");
}

// A proxy belongs to the thread it was made on. A call from another thread must be refused with
// RPC_E_WRONG_THREAD instead of being sent.
TEST_F(ConnectionTest, CallFromAnotherThreadFailsWithWrongThread) {
  ComPtr<IDispatch> object = pair->Import<IDispatch>(TestObject::Create().get());
  HRESULT hr = S_OK;
  IDispatch* raw = object.get();
  // No reference changes hands on the other thread: only the call is made there.
  std::thread t([&] {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    hr = raw->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
  });
  // Joining before hr is read makes the other thread's write visible here and keeps its captured
  // locals alive until it has finished.
  t.join();
  EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
}

}  // namespace
}  // namespace rpc
