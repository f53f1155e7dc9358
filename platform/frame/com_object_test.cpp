/*
 * Examines one automation object as its callers see it: the interfaces it answers and their common
 * identity, its type information, late-bound calls through IDispatch, the turning of failures into
 * an HRESULT with error information, and its reference count. The AutoObjectTest constructor makes
 * a library, a factory over it and one object from the factory; its destructor drops the object
 * and then the factory, checking the counts in between and afterwards. The last test uses no
 * fixture and shows what an object made without a factory still answers.
 */
#include "platform/frame/com_object.h"

#include <gtest/gtest.h>

#include "platform/automation/error_info.h"
#include "platform/frame/com_server_count.h"
#include "platform/frame/testing/frame_test_support.h"

namespace frame_test {
namespace {

// One automation object made through its factory, and the checks that nothing is left behind.
class AutoObjectTest : public ::testing::Test {
 protected:
  AutoObjectTest() : library(MakeTestLibrary()), factory(MakeFactory(library.lib.get())) {
    g_census = {};
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestServer, object.put_void()), S_OK);
  }
  ~AutoObjectTest() override {
    // The object goes first, because it holds a reference on the factory; only then can the
    // factory's count be back at the fixture's own 1.
    object = nullptr;
    EXPECT_EQ(g_census.destroyed, g_census.initialized);
    EXPECT_EQ(ComServerObjectCount(), 0);
    EXPECT_EQ(factory->RefCount(), 1u);
    factory = nullptr;
    EXPECT_EQ(library.server->Outstanding(), 0);
    SetErrorInfo(0, nullptr);
  }

  // The local reference is given back on return, so the result is borrowed: it lasts only as long
  // as the fixture holds the object, and serves for comparison.
  IUnknown* Identity() {
    ComPtr<IUnknown> unknown;
    object->QueryInterface(IID_IUnknown, unknown.put_void());
    return unknown.get();
  }

  TestLibrary library;
  ComPtr<TAutoObjectFactory> factory;
  ComPtr<ITestServer> object;
};

struct InterfaceRow {
  const char* name;
  IID iid;
  bool answered;
};

class QueryInterfaceTable : public AutoObjectTest, public ::testing::WithParamInterface<InterfaceRow> {};

TEST_P(QueryInterfaceTable, AnswersExactlyTheFrameInterfacesOnOneIdentity) {
  const InterfaceRow& row = GetParam();
  ComPtr<IUnknown> answer;
  HRESULT hr = object->QueryInterface(row.iid, answer.put_void());
  EXPECT_EQ(hr, row.answered ? S_OK : E_NOINTERFACE) << row.name << ": got " << HResultHex(hr);
  EXPECT_EQ(answer != nullptr, row.answered) << row.name;
  if (answer) {
    ComPtr<IUnknown> identity;
    ASSERT_EQ(answer->QueryInterface(IID_IUnknown, identity.put_void()), S_OK) << row.name;
    // COM demands that each interface of an object leads to the same IUnknown pointer.
    EXPECT_EQ(identity.get(), Identity()) << row.name << " does not lead back to the object's identity";
  }
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(object->QueryInterface(ISupportErrorInfo::iid, support.put_void()), S_OK);
  // Error information is promised for exactly the interfaces the object answers: IClassFactory,
  // for one, gives E_NOINTERFACE above and S_FALSE here.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(row.iid), row.answered ? S_OK : S_FALSE) << row.name;
}

// Connection points are reached through the container and events are called on sinks, so the
// object itself answers neither interface.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryInterfaceTable,
    ::testing::Values(InterfaceRow{"IUnknown", IID_IUnknown, true},
                      InterfaceRow{"ISupportErrorInfo", ISupportErrorInfo::iid, true},
                      InterfaceRow{"IProvideClassInfo", IProvideClassInfo::iid, true},
                      InterfaceRow{"IDispatch", IID_IDispatch, true},
                      InterfaceRow{"ITestServer", IID_ITestServer, true},
                      InterfaceRow{"IConnectionPointContainer", IID_IConnectionPointContainer, true},
                      InterfaceRow{"IConnectionPoint", IID_IConnectionPoint, false},
                      InterfaceRow{"ITestEvents", DIID_ITestEvents, false},
                      InterfaceRow{"IClassFactory", IID_IClassFactory, false},
                      InterfaceRow{"IUnrelated", IID_IUnrelated, false}),
    [](const ::testing::TestParamInfo<InterfaceRow>& info) { return std::string(info.param.name); });

TEST_F(AutoObjectTest, IDispatchIsTheDefaultInterfaceItself) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.put_void()), S_OK);
  // Compared as void pointers, since comparing the two interface types directly would convert one
  // and could hide a different address.
  EXPECT_EQ(static_cast<void*>(dispatch.get()), static_cast<void*>(object.get()));
}

TEST_F(AutoObjectTest, QueryInterfaceWithoutSlotIsRefused) {
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(AutoObjectTest, ProvidesTheCoclassTypeInfo) {
  ComPtr<IProvideClassInfo> provide;
  ASSERT_EQ(object->QueryInterface(IProvideClassInfo::iid, provide.put_void()), S_OK);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(provide->GetClassInfo(info.put()), S_OK);
  EXPECT_EQ(info.get(), static_cast<ITypeInfo*>(library.coclass.get()));
}

TEST_F(AutoObjectTest, DispatchTypeInfoIsTheDefaultInterfaces) {
  UINT count = 0;
  ASSERT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(object->GetTypeInfo(0, 0, info.put()), S_OK);
  EXPECT_EQ(info.get(), static_cast<ITypeInfo*>(library.server.get()));
  ComPtr<ITypeInfo> none;
  EXPECT_EQ(object->GetTypeInfo(1, 0, none.put()), DISP_E_BADINDEX);
  EXPECT_EQ(none, nullptr);
}

TEST_F(AutoObjectTest, NamesResolveThroughTheTypeInfo) {
  // The lower-case spelling resolves to the same member as AreYouThere, since names are matched
  // without regard to case.
  std::u16string name = u"areyouthere";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, kAreYouThere);
  std::u16string unknown = u"NoSuchMember";
  names[0] = unknown.data();
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

TEST_F(AutoObjectTest, InvokeByNameAndByDispidCallsTheDualInterface) {
  std::u16string name = u"AreYouThere";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  // Runs once with the number looked up by name and once with the constant, so both ways of
  // calling are covered.
  for (DISPID member : {id, static_cast<DISPID>(kAreYouThere)}) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(object->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  }
}

TEST_F(AutoObjectTest, InvokeConvertsReversedArguments) {
  // Automation passes arguments last first, so parameter a sits in args[1]. The string "5" is
  // converted to the number 5, and 5 + 37 gives 42.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;  // a
  args[1].bstrVal = AnsiToBstr("5");
  args[0].vt = VT_I4;  // b
  args[0].lVal = 37;
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(object->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  // The caller keeps ownership of its arguments; only this one holds a string that must be freed.
  VariantClear(&args[1]);
}

struct GuardRow {
  const char* name;
  MEMBERID member;
  LONG code;  // for FailOle
  HRESULT expected;
  const char* description;
  DWORD helpContext;
};

class MethodGuard : public AutoObjectTest, public ::testing::WithParamInterface<GuardRow> {};

TEST_P(MethodGuard, FailureBecomesErrorInfoAndResult) {
  const GuardRow& row = GetParam();
  HRESULT hr = S_OK;
  if (row.member == kFail) {
    BStr message = BStr::FromAnsi(row.description);
    hr = object->Fail(message.get());
  } else {
    hr = object->FailOle(row.code);
  }
  EXPECT_EQ(hr, row.expected) << row.name << ": expected " << HResultHex(row.expected) << ", got "
                              << HResultHex(hr);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK) << row.name;
  ErrorInfoFields fields = ReadErrorInfo(info.get());
  EXPECT_EQ(fields.iid, IID_ITestServer) << row.name;
  EXPECT_EQ(fields.source, "TestLib.TestServer") << row.name;
  EXPECT_EQ(fields.description, row.description) << row.name;
  EXPECT_EQ(fields.helpFile, "") << row.name;
  EXPECT_EQ(fields.helpContext, row.helpContext) << row.name;
}

// Only a negative code can serve as the method's result: 0x80070005 passes through, but 1 and 0
// would read as success, so E_UNEXPECTED takes their place. The text and help context 5 survive in
// all three FailOle rows.
INSTANTIATE_TEST_SUITE_P(
    Table, MethodGuard,
    ::testing::Values(GuardRow{"PlainFailure", kFail, 0, E_UNEXPECTED, "Unknown part number 7.", 0},
                      GuardRow{"NegativeComCode", kFailOle, static_cast<LONG>(0x80070005),
                               static_cast<HRESULT>(0x80070005), "OLE call failed", 5},
                      GuardRow{"PositiveComCode", kFailOle, 1, E_UNEXPECTED, "OLE call failed", 5},
                      GuardRow{"ZeroComCode", kFailOle, 0, E_UNEXPECTED, "OLE call failed", 5}),
    [](const ::testing::TestParamInfo<GuardRow>& info) { return std::string(info.param.name); });

TEST_F(AutoObjectTest, LateBoundFailureArrivesAsExceptionInfo) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = AnsiToBstr("Unknown part number 7.");
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXCEPINFO excep{};
  // The late-bound caller gets DISP_E_EXCEPTION as the result; the method's own HRESULT moves to
  // scode and the error information into the strings, which the caller must free.
  ASSERT_EQ(object->Invoke(kFail, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(BstrToAnsi(excep.bstrSource), "TestLib.TestServer");
  EXPECT_EQ(BstrToAnsi(excep.bstrDescription), "Unknown part number 7.");
  EXPECT_EQ(SysStringLen(excep.bstrHelpFile), 0u);
  EXPECT_EQ(excep.scode, E_UNEXPECTED);
  ClearExcepInfo(&excep);
  VariantClear(&arg);
}

TEST_F(AutoObjectTest, ReferencesAreCountedAndTheLastReleaseDestroys) {
  EXPECT_EQ(g_census.initialized, 1);
  EXPECT_EQ(ComServerObjectCount(), 1);
  ComPtr<IDispatch> second;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, second.put_void()), S_OK);
  // The pointer named second still holds the object, so it lives on; both pointers share one
  // count.
  object = nullptr;
  EXPECT_EQ(g_census.destroyed, 0);
  second = nullptr;
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(ComServerObjectCount(), 0);
}

TEST(ComObject, ObjectWithoutFactoryHasNoDispatch) {
  g_census = {};
  auto* raw = new TTestServer();
  // Initialisation is run by hand here, a step the factory otherwise takes. Attach then takes over
  // the reference the new object starts with, so raw stays valid only while a counted reference
  // remains.
  raw->Initialize();
  ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(raw->GetUnknown());
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(object->QueryInterface(IID_IDispatch, dispatch.put_void()), E_NOINTERFACE);
  // A non-zero start shows that the count is set to 0 even when the call fails.
  UINT count = 7;
  EXPECT_EQ(raw->GetTypeInfoCount(&count), E_UNEXPECTED);
  EXPECT_EQ(count, 0u);
  ComPtr<IProvideClassInfo> provide;
  ASSERT_EQ(object->QueryInterface(IProvideClassInfo::iid, provide.put_void()), S_OK);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(provide->GetClassInfo(info.put()), E_UNEXPECTED);
  EXPECT_EQ(raw->ErrorIID(), IID_IUnknown);
  EXPECT_EQ(raw->ProgID(), "");
  // This pointer holds a reference of its own, so it must go before clearing object can destroy
  // the instance.
  provide = nullptr;
  object = nullptr;
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(ComServerObjectCount(), 0);
}

}  // namespace
}  // namespace frame_test
