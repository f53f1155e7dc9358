// Proxies and stubs made from type information: every parameter kind through libffi closures
// and ffi_call, failures with error information, and signatures the marshaler refuses.
#include <gtest/gtest.h>

#include "platform/automation/error_info.h"
#include "platform/automation/ole_variant.h"
#include "platform/automation/testing/type_info_fake.h"
#include "platform/rpc/internal/marshaler_registry.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/testing/calc_object.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/test_objects.h"
#include "platform/rpc/testing/variant_text.h"
#include "platform/rpc/internal/typelib_marshaler.h"

namespace rpc {
namespace {

using testing::CalcObject;
using testing::ChannelPair;
using testing::ICalc;
using testing::TestSink;
using testing::VariantText;

// Each test talks to a fresh CalcObject through the ICalc pointer that ChannelPair imports. The
// zero live counts checked in TearDown turn every test into a leak check too: one that leaves a
// proxy, object or sink behind fails even when its own expectations held.
class TypeLibMarshalerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The type library is registered before the import, so that the description of ICalc is there
    // when its proxy is made.
    RegisterMarshalTypeLib(testing::CalcTypeLib());
    pair = std::make_unique<ChannelPair>();
    calc = pair->Import<ICalc>(CalcObject::Create().get());
    ASSERT_TRUE(calc);
  }
  void TearDown() override {
    // The proxy is let go while the channel still exists, then the channel itself; the counts mean
    // something only after both are gone.
    calc = nullptr;
    pair.reset();
    EXPECT_EQ(ProxyManager::LiveCount(), 0);
    EXPECT_EQ(CalcObject::LiveCount(), 0);
    EXPECT_EQ(TestSink::LiveCount(), 0);
  }

  std::unique_ptr<ChannelPair> pair;
  ComPtr<ICalc> calc;
};

TEST_F(TypeLibMarshalerTest, ScalarsInAndRetvalOut) {
  int32_t sum = 0;
  EXPECT_EQ(calc->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  // Negative operands show that the sign survives the trip: -7 + -8 gives -15.
  EXPECT_EQ(calc->Add(-7, -8, &sum), S_OK);
  EXPECT_EQ(sum, -15);
}

TEST_F(TypeLibMarshalerTest, SmallScalarsAndSeveralOutParameters) {
  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so the check below proves that the call
  // wrote the out parameter. The product is 2.5 * -4 = -10.
  VARIANT_BOOL notOn = 7;
  double product = 0;
  EXPECT_EQ(calc->Mixed(VARIANT_TRUE, 2.5, -4, &notOn, &product), S_OK);
  EXPECT_EQ(notOn, VARIANT_FALSE);
  EXPECT_EQ(product, -10.0);
  EXPECT_EQ(calc->Mixed(VARIANT_FALSE, 1.0, 3, &notOn, &product), S_OK);
  EXPECT_EQ(notOn, VARIANT_TRUE);
}

TEST_F(TypeLibMarshalerTest, StringAndVariantByValueWithVariantResult) {
  // The array starts at index 1 rather than 0, so a marshaler that lost the lower bound would show
  // up in the text compared below.
  OleVariant fields = OleVariant::CreateArray(1, 2, VT_I4);
  fields.PutElement(1, OleVariant(int32_t{3}));
  fields.PutElement(2, OleVariant(int32_t{4}));
  BStr name(u"P-7");
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(calc->Describe(name.get(), fields.Raw(), &result), S_OK);
  EXPECT_EQ(VariantText(result), "VT_ARRAY|VT_VARIANT [0..1] {VT_BSTR \"P-7\", VT_ARRAY|VT_I4 [1..2] {3, 4}}");
  // The caller owns an out VARIANT, here an array holding a string and another array, and has to
  // clear it.
  VariantClear(&result);
}

// The string goes in by address and the call may put another BSTR in its place. Whatever text
// points to afterwards belongs to the caller, hence the single free at the end.
TEST_F(TypeLibMarshalerTest, InOutParametersComeBackChanged) {
  BSTR text = AllocBstr(u"abc");
  double value = 1.5;
  ASSERT_EQ(calc->Swap(&text, &value), S_OK);
  EXPECT_EQ(BstrView(text), u"cba");
  EXPECT_EQ(value, -1.5);
  SysFreeString(text);
}

TEST_F(TypeLibMarshalerTest, SafeArrayParameterKeepsItsBounds) {
  OleVariant values = OleVariant::CreateArray(-1, 1, VT_I4);
  // Indexes -1, 0 and 1 hold 9, 10 and 11, which add up to 30.
  for (LONG i = -1; i <= 1; ++i) values.PutElement(i, OleVariant(int32_t{10 + i}));
  int32_t total = 0;
  ASSERT_EQ(calc->Sum(values.Raw().parray, &total), S_OK);
  EXPECT_EQ(total, 30);
  EXPECT_EQ(calc->Sum(nullptr, &total), E_INVALIDARG);
}

TEST_F(TypeLibMarshalerTest, InterfaceResultIsTheSameProxyIdentity) {
  ComPtr<ICalc> self;
  ASSERT_EQ(calc->GetSelf(self.put()), S_OK);
  // The object returns itself, and the client must get back the proxy it already holds, not a
  // second one for the same object. The live count of 1 confirms this.
  EXPECT_EQ(self.get(), calc.get());
  EXPECT_EQ(ProxyManager::LiveCount(), 1);
}

TEST_F(TypeLibMarshalerTest, FailedEarlyBoundCallGivesTheServersErrorInformation) {
  BStr description(u"Unknown part number P9.");
  HRESULT hr = calc->Fail(description.get());
  EXPECT_EQ(hr, E_UNEXPECTED) << HResultHex(hr);
  // The error object is fetched right after the failed call, since GetErrorInfo hands out the
  // thread's current one and clears it.
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  ErrorInfoFields fields = ReadErrorInfo(info.get());
  EXPECT_EQ(fields.description, "Unknown part number P9.");
  EXPECT_EQ(fields.source, "Calc.Source");
  EXPECT_EQ(fields.iid, ICalc::iid);
  ComPtr<ISupportErrorInfo> support = calc.As<ISupportErrorInfo>();
  ASSERT_TRUE(support);
  // A client asks this before it trusts the error object; the answer is S_OK for ICalc alone and
  // S_FALSE for the IDispatch it derives from.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(ICalc::iid), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST_F(TypeLibMarshalerTest, LateBoundInvokeOnTheDualInterface) {
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  // DISPPARAMS holds its arguments last to first, so a is in args[1] and b in args[0]: 37 + 5 =
  // 42.
  args[0].vt = args[1].vt = VT_I4;
  args[0].lVal = 5;   // b
  args[1].lVal = 37;  // a
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = calc->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr);
  EXPECT_EQ(VariantText(result), "VT_I4 42");
  LPOLESTR name = const_cast<LPOLESTR>(u"Add");
  DISPID id = 0;
  EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  UINT count = 0;
  EXPECT_EQ(calc->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(calc->GetTypeInfo(0, 0, info.put()), S_OK);
  // Compared by address: the proxy gives out the library's own type information object, not a
  // copy.
  EXPECT_EQ(info.get(), testing::CalcTypeInfo());
  EXPECT_EQ(calc->GetTypeInfo(1, 0, info.put()), DISP_E_BADINDEX);
}

TEST_F(TypeLibMarshalerTest, CallbackThroughAnInterfaceParameter) {
  ComPtr<TestSink> sink = TestSink::Create();
  // This handler runs while calc->Callback is still waiting for its result, so the Add inside it
  // is a nested call in the opposite direction. 99 goes in, Add makes it 100, and that comes back
  // as the outer result.
  sink->onInvoke = [&](const TestSink::Call& call) {
    int32_t sum = 0;
    EXPECT_EQ(calc->Add(call.args[0].AsInteger(), 1, &sum), S_OK);
    return OleVariant(sum);
  };
  OleVariant arg(int32_t{99});
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(calc->Callback(sink.get(), arg.Raw(), &result), S_OK);
  EXPECT_EQ(VariantText(result), "VT_I4 100");
  // The handler captures by reference, so it is dropped before the test's surroundings go away.
  sink->onInvoke = nullptr;
}

TEST_F(TypeLibMarshalerTest, CallOnDisconnectedProxyFailsAtOnce) {
  pair->clientTransport->Cut();
  int32_t sum = 0;
  // The cut is noticed with a delay. Without this wait the call below could start while the client
  // side still counts as open.
  EXPECT_TRUE(testing::SpinUntil([&] { return !pair->clientSide->IsOpen(); }));
  EXPECT_EQ(calc->Add(1, 2, &sum), RPC_E_DISCONNECTED);
}

// One signature that must be refused: name labels the row in failure output, and message is a text
// that the error has to contain.
struct RefusedRow {
  const char* name;
  fake::Func func;
  const char* message;
};

TEST(TypeLibMarshalerBuildTest, RefusesSignaturesTheWireDoesNotCarry) {
  using fake::In;
  using fake::Ptr;
  using fake::T;
  const RefusedRow rows[] = {
      {"LPSTR parameter", {"TakesText", 1, 7, {In("s", T(VT_LPSTR))}}, "TakesText"},
      {"returns long", {"NoHresult", 1, 7, {}, INVOKE_FUNC, T(VT_I4)}, "NoHresult"},
      {"out by value", {"OutByValue", 1, 7, {fake::Param{"x", T(VT_I4), PARAMFLAG_FOUT}}}, "OutByValue"},
      {"decimal", {"Decimal", 1, 7, {In("d", T(VT_DECIMAL))}}, "Decimal"},
  };
  for (const RefusedRow& row : rows) {
    auto dispatch = fake::TypeInfo::Make(TKIND_INTERFACE, IID_IDispatch, "IDispatch");
    auto info = fake::TypeInfo::Make(TKIND_INTERFACE, NewGuid(), "IRefused", "", TYPEFLAG_FOLEAUTOMATION);
    info->SetBase(dispatch, 7);
    info->AddFunc(row.func);
    Result<MarshalerPtr> m = CreateTypeLibMarshaler(info.get());
    // An accepted signature ends the test here, because the code and message checked next exist
    // only in a failed result.
    ASSERT_FALSE(m.ok()) << row.name;
    EXPECT_EQ(m.code(), E_NOTIMPL) << row.name;
    // The message has to name the offending function, so that whoever wrote the type library can
    // find it.
    EXPECT_NE(m.error().message.find(row.message), std::string::npos) << row.name << ": " << m.error().message;
  }
}

TEST(TypeLibMarshalerBuildTest, PureDispatchInterfaceIsServedThroughIDispatch) {
  IID events = NewGuid();
  auto info = fake::TypeInfo::Make(TKIND_DISPATCH, events, "IEvents");
  Result<MarshalerPtr> m = CreateTypeLibMarshaler(info.get());
  ASSERT_TRUE(m.ok());
  // The marshaler answers for the event interface's own IID, not for that of IDispatch, although
  // the calls travel as IDispatch calls.
  EXPECT_EQ(m.value()->iid(), events);
  EXPECT_EQ(m.value()->typeInfo(), info.get());
}

}  // namespace
}  // namespace rpc
