// The automation-server frame over the real contracts: the Vantoro and Oskarn type libraries as
// the build compiles them, loaded through the platform's type library loader, with test classes
// standing in for TPartServer and TSimpleOskarn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "contract/Oskarn_TLB.h"
#include "contract/Vantoro_TLB.h"
#include "platform/automation/error_info.h"
#include "platform/automation/safe_array.h"
#include "platform/automation/type_lib.h"
#include "platform/com/exception.h"
#include "platform/frame/com_object.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"
#include "platform/frame/connection_points.h"

namespace {

// A failed load is recorded with EXPECT, which does not stop the test, and the pointer returned is
// then null. That is why the tests assert their library first, before they build a factory from
// it. With VANTORO_BUILD_DIR unset, the name "Vantoro" gives the path "./contract/Vantoro.tlb".
ComPtr<ITypeLib> LoadContract(const char* name) {
  const char* buildDir = std::getenv("VANTORO_BUILD_DIR");
  std::string path = std::string(buildDir ? buildDir : ".") + "/contract/" + name + ".tlb";
  ComPtr<ITypeLib> lib;
  HRESULT hr = LoadTypeLibFromPath(path, lib.put());
  EXPECT_EQ(hr, S_OK) << "loading " << path << ": " << HResultHex(hr);
  return lib;
}

// Counts the references on a library: the loader's objects count for their library.
ULONG References(ITypeLib* lib) {
  // Release returns the count that remains, so the pair reads it without changing it: a library
  // with one holder goes from 1 to 2 and back, and the result is 1.
  lib->AddRef();
  return lib->Release();
}

// The smallest implementation of the Oskarn contract. It sets the result inside SafeCall, so the
// tests can compare the direct vtable call with the route through Invoke.
class TTestOskarn : public TAutoObjectImpl<TTestOskarn, ISimpleOskarn> {
 public:
  HRESULT AreYouThere(VARIANT_BOOL* Value) override {
    return SafeCall([&] { *Value = VARIANT_TRUE; });
  }
};

// Records what its methods receive; AddPart broadcasts OnAdd to the sinks of its connection point.
class TTestPartServer : public TAutoObjectImpl<TTestPartServer, IPartServer> {
 public:
  // Static because the tests hold the object through interface pointers and cannot reach its
  // members. It is shared by all instances and keeps its value from one test to the next.
  inline static std::string seen;

  void Initialize() override {
    TAutoObjectImpl::Initialize();
    FConnectionPoints = std::make_unique<TConnectionPoints>(*this);
    // The connection point is created just when the factory found event type information. AddPart
    // looks the point up by DIID_IPartServerEvents, the same id the factory reports as EventIID
    // for this class.
    if (AutoFactory()->EventTypeInfo())
      FConnectionPoints->CreateConnectionPoint(AutoFactory()->EventIID(), TConnectionKind::ckMulti);
  }

  HRESULT GetAll(VARIANT, VARIANT* Value) override {
    VariantInit(Value);
    return S_OK;
  }
  // The value: "<part number>/<type of varFields>".
  HRESULT GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) override {
    // Done before SafeCall, so the caller gets a valid empty VARIANT even if building the text
    // throws.
    VariantInit(Value);
    return SafeCall([&] {
      Value->vt = VT_BSTR;
      // The string becomes the caller's, who frees it with VariantClear. Part "P-100" with an
      // array of longs gives "P-100/VT_ARRAY|VT_I4".
      Value->bstrVal = AnsiToBstr(BstrToAnsi(PartNumber) + "/" + VarTypeName(varFields.vt));
    });
  }
  HRESULT AddPart(VARIANT varFields, VARIANT varValues) override {
    return SafeCall([&] {
      TConnectionPoint* point = FConnectionPoints->Find(DIID_IPartServerEvents);
      ComPtr<IEnumConnections> connections;
      point->EnumConnections(connections.put());
      CONNECTDATA data{};
      // Fetches one connection at a time, which is what allows the null count pointer. The limit
      // of 100 rounds keeps an enumerator that never reports its end from hanging the test; it
      // also means that no more than 100 sinks are served.
      for (int round = 0; round < 100 && connections->Next(1, &data, nullptr) == S_OK; ++round) {
        // Next hands out pUnk with a reference that the receiver must release. Attach takes it
        // over without adding another, so it is dropped at the end of each round, also when
        // something below throws.
        ComPtr<IUnknown> sink = ComPtr<IUnknown>::Attach(data.pUnk);
        ComPtr<IDispatch> events;
        if (FAILED(sink->QueryInterface(DIID_IPartServerEvents, events.put_void())))
          throw Exception("Interface not supported");
        // DISPPARAMS carries arguments last to first, so varValues goes into slot 0 and varFields
        // into slot 1. The copies are shallow: the contents stay with AddPart's caller and must
        // not be cleared here.
        VARIANT args[2] = {varValues, varFields};
        DISPPARAMS params{args, nullptr, 2, 0};
        HRESULT hr = events->Invoke(IPartServerEvents::DISPID_OnAdd, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                                    nullptr, nullptr);
        // The first sink that fails ends the broadcast: the exception leaves the loop, later sinks
        // are not called, and SafeCall turns it into AddPart's result.
        if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
      }
    });
  }
  HRESULT DeletePart(BSTR) override { return S_OK; }
  HRESULT ModifyPart(BSTR, VARIANT, VARIANT) override { return S_OK; }
  HRESULT UsePart(BSTR PartNumber, LONG Quantity) override {
    return SafeCall([&] {
      std::string number = BstrToAnsi(PartNumber);
      // The part number "X" is the agreed way to provoke a failure. The throw comes before the
      // assignment, so seen keeps its earlier value.
      if (number == "X") throw Exception("Unknown part number " + number + ".");
      seen = number + " " + std::to_string(Quantity);
    });
  }

 private:
  std::unique_ptr<TConnectionPoints> FConnectionPoints;
};

// An event sink for IPartServerEvents that records OnAdd's arguments.
class PartSink final : public IDispatch {
 public:
  // Starts at one for the owner on the stack. Release just counts down and never deletes, so a
  // test can still read refs after the server object has let go.
  ULONG refs = 1;
  std::string log;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The event interface is a dispinterface, which adds no vtable entries to IDispatch, so one
    // pointer serves all three ids.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_IPartServerEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Index 1 is the first parameter and index 0 the second, the reverse of the declared order, so
    // the log reads as the event is declared: fields, then values.
    log += "OnAdd(" + std::to_string(id) + "," + VarTypeName(params->rgvarg[1].vt) + "," +
           VarTypeName(params->rgvarg[0].vt) + ")";
    return S_OK;
  }
};

// Loads both libraries for each test and checks on the way out that nothing was left behind.
// Factories, objects and interface pointers must be locals of the test body, because those are
// released before the fixture's destructor runs.
class ContractFrameTest : public ::testing::Test {
 protected:
  ContractFrameTest() : vantoro(LoadContract("Vantoro")), oskarn(LoadContract("Oskarn")) {}
  ~ContractFrameTest() override {
    EXPECT_EQ(ComServerObjectCount(), 0);
    EXPECT_EQ(ComClassManager().Count(), 0u);
    if (vantoro) {
      // Members are destroyed after the destructor's body, so the fixture's own pointer still
      // counts here; anything above 1 was leaked by the test.
      EXPECT_EQ(References(vantoro.get()), 1u) << "a reference to the Vantoro library was left";
    }
    if (oskarn) {
      EXPECT_EQ(References(oskarn.get()), 1u) << "a reference to the Oskarn library was left";
    }
    // The error object belongs to the thread, and the tests in one process share it. Clearing it
    // keeps a failure raised in one test from being read in the next.
    SetErrorInfo(0, nullptr);
  }

  ComPtr<TAutoObjectFactory> OskarnFactory() {
    // Attach adopts the reference the new factory starts with. Adding another would leave the
    // factory alive after the test, and the library with it.
    return ComPtr<TAutoObjectFactory>::Attach(
        new TAutoObjectFactory(oskarn.get(), ComClassOf<TTestOskarn>("TSimpleOskarn"), CLSID_SimpleOskarn));
  }
  ComPtr<TAutoObjectFactory> PartServerFactory() {
    return ComPtr<TAutoObjectFactory>::Attach(
        new TAutoObjectFactory(vantoro.get(), ComClassOf<TTestPartServer>("TPartServer"), CLSID_PartServer));
  }

  ComPtr<ITypeLib> vantoro;
  ComPtr<ITypeLib> oskarn;
};

TEST_F(ContractFrameTest, OskarnFactoryTakesItsSettingsFromTheLibrary) {
  ASSERT_TRUE(oskarn);
  auto factory = OskarnFactory();
  // The name comes from the library, not from the "TSimpleOskarn" given to ComClassOf; the ProgID
  // then joins library and class as "Oskarn.SimpleOskarn".
  EXPECT_EQ(factory->ClassName(), "SimpleOskarn");
  EXPECT_EQ(factory->Description(), "SimpleOskarn Object");
  EXPECT_EQ(factory->ProgID(), "Oskarn.SimpleOskarn");
  EXPECT_EQ(factory->DispIID(), IID_ISimpleOskarn);
  EXPECT_EQ(factory->ErrorIID(), IID_ISimpleOskarn);
  EXPECT_EQ(factory->EventIID(), GUID_NULL);
}

TEST_F(ContractFrameTest, AreYouThereAnswersTrueEarlyAndLateBound) {
  ASSERT_TRUE(oskarn);
  auto factory = OskarnFactory();
  ComPtr<ISimpleOskarn> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISimpleOskarn, object.put_void()), S_OK);
  VARIANT_BOOL value = 0;
  ASSERT_EQ(object->AreYouThere(&value), S_OK);
  // VARIANT_TRUE is -1, all bits set, not 1. The variable starts at 0, so the method must have
  // written it.
  EXPECT_EQ(value, -1);

  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.put_void()), S_OK);
  // LPOLESTR points to non-const characters, so the name is kept in a string whose buffer can be
  // passed, not in a literal.
  std::u16string name = u"AreYouThere";
  LPOLESTR names[] = {name.data()};
  DISPID byName = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &byName), S_OK);
  EXPECT_EQ(byName, 1);
  for (DISPID id : {byName, 1}) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // No arguments are passed although the method has a pointer parameter: in the library that is
    // the return value, which Invoke delivers in result.
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  }
}

TEST_F(ContractFrameTest, InheritedRestrictedMembersCannotBeInvoked) {
  ASSERT_TRUE(oskarn);
  auto factory = OskarnFactory();
  ComPtr<ISimpleOskarn> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISimpleOskarn, object.put_void()), S_OK);
  // IUnknown::AddRef and Release, and IDispatch::GetTypeInfoCount, by their library member ids.
  for (DISPID id : {0x60000001, 0x60000002, 0x60010000}) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    EXPECT_EQ(hr, DISP_E_MEMBERNOTFOUND) << "member " << HResultHex(id) << " gave " << HResultHex(hr);
  }
  // The object still has the single reference from CreateInstance, so AddRef gives 2. A count
  // moved by one of the calls above would show here even if that call had reported an error.
  EXPECT_EQ(object->AddRef(), 2u);
  object->Release();
}

TEST_F(ContractFrameTest, TwoActivationsGiveTwoObjects) {
  ASSERT_TRUE(oskarn);
  auto factory = OskarnFactory();
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, first.put_void()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, second.put_void()), S_OK);
  EXPECT_NE(first.get(), second.get());
  // Both objects are counted while their pointers live; the fixture expects the count to be back
  // at 0 afterwards.
  EXPECT_EQ(ComServerObjectCount(), 2);
}

TEST_F(ContractFrameTest, PartServerFactoryTakesItsSettingsFromTheLibrary) {
  ASSERT_TRUE(vantoro);
  auto factory = PartServerFactory();
  EXPECT_EQ(factory->ClassName(), "PartServer");
  EXPECT_EQ(factory->Description(), "PartServer Object");
  EXPECT_EQ(factory->ProgID(), "Vantoro.PartServer");
  EXPECT_EQ(factory->ErrorIID(), IID_IPartServer);
  EXPECT_EQ(factory->EventIID(), DIID_IPartServerEvents);
  // Neither setting was passed to the constructor, so these two lines pin the factory's defaults.
  EXPECT_EQ(factory->Instancing(), TClassInstancing::ciMultiInstance);
  EXPECT_EQ(factory->ThreadingModel(), TThreadingModel::tmApartment);
}

TEST_F(ContractFrameTest, MismatchedClassesFailWithTheirMessages) {
  ASSERT_TRUE(vantoro);
  try {
    // The constructor throws, so new frees the memory itself and there is no pointer to release.
    // The class id belongs to the Oskarn library and is not found in this one.
    new TAutoObjectFactory(vantoro.get(), ComClassOf<TTestPartServer>("TPartServer"), CLSID_SimpleOskarn);
    ADD_FAILURE() << "a factory for a class the library lacks was created";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Type information missing for class TPartServer");
  }
  try {
    // Here the class id is found, but TTestOskarn implements ISimpleOskarn and not IPartServer,
    // the default interface of that class. The message carries the name given to ComClassOf.
    new TAutoObjectFactory(vantoro.get(), ComClassOf<TTestOskarn>("TSimpleOskarn"), CLSID_PartServer);
    ADD_FAILURE() << "a factory for a class without the default interface was created";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Dispatch interface missing from class TSimpleOskarn");
  }
}

TEST_F(ContractFrameTest, GetPartByDispidWithReversedArgumentsMatchesTheEarlyBoundCall) {
  ASSERT_TRUE(vantoro);
  auto factory = PartServerFactory();
  ComPtr<IPartServer> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPartServer, object.put_void()), S_OK);

  VARIANT fields;
  VariantInit(&fields);
  fields.vt = VT_ARRAY | VT_I4;
  fields.parray = SafeArrayCreateVector(VT_I4, 0, 5);
  BStr number = BStr::FromAnsi("P-100");
  // Left uninitialized on purpose of the call below: GetPart initializes its result before it
  // writes to it.
  VARIANT early;
  ASSERT_EQ(object->GetPart(number.get(), fields, &early), S_OK);

  VARIANT args[2];
  // A shallow copy that shares the array with fields, just as args[1] borrows the string of
  // number. Clearing args as well would free both twice, so the end of the test clears fields
  // alone.
  args[0] = fields;  // varFields, the last parameter
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = number.get();
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT late;
  VariantInit(&late);
  ASSERT_EQ(object->Invoke(IPartServer::DISPID_GetPart, IID_NULL, 0, DISPATCH_METHOD, &params, &late, nullptr,
                           nullptr),
            S_OK);
  EXPECT_EQ(BstrToAnsi(late.bstrVal), "P-100/VT_ARRAY|VT_I4");
  EXPECT_EQ(BstrToAnsi(late.bstrVal), BstrToAnsi(early.bstrVal));
  VariantClear(&early);
  VariantClear(&late);
  VariantClear(&fields);
}

TEST_F(ContractFrameTest, UsePartQuantityIsConvertedFromText) {
  ASSERT_TRUE(vantoro);
  auto factory = PartServerFactory();
  ComPtr<IDispatch> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.put_void()), S_OK);
  VARIANT args[2];
  VariantInit(&args[0]);
  args[0].vt = VT_BSTR;
  // The quantity is the last parameter and so comes first. UsePart takes a LONG, so Invoke has to
  // convert the text "5" to the number 5 before the call.
  args[0].bstrVal = AnsiToBstr("5");
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = AnsiToBstr("P-7");
  DISPPARAMS params{args, nullptr, 2, 0};
  ASSERT_EQ(object->Invoke(IPartServer::DISPID_UsePart, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                           nullptr),
            S_OK);
  EXPECT_EQ(TTestPartServer::seen, "P-7 5");
  // These strings were allocated for the arguments and belong to the caller; Invoke does not take
  // them over.
  VariantClear(&args[0]);
  VariantClear(&args[1]);
}

TEST_F(ContractFrameTest, FailureReachesEarlyAndLateBoundCallers) {
  ASSERT_TRUE(vantoro);
  auto factory = PartServerFactory();
  ComPtr<IPartServer> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPartServer, object.put_void()), S_OK);
  BStr unknown = BStr::FromAnsi("X");
  EXPECT_EQ(object->UsePart(unknown.get(), 1), E_UNEXPECTED);
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands the error object over and clears it for the thread, so the late-bound half
  // below starts without it.
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  ErrorInfoFields fields = ReadErrorInfo(info.get());
  EXPECT_EQ(fields.iid, IID_IPartServer);
  EXPECT_EQ(fields.source, "Vantoro.PartServer");
  EXPECT_EQ(fields.description, "Unknown part number X.");

  VARIANT args[2];
  VariantInit(&args[0]);
  args[0].vt = VT_I4;
  args[0].lVal = 1;
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = unknown.get();
  DISPPARAMS params{args, nullptr, 2, 0};
  EXCEPINFO excep{};
  ASSERT_EQ(object->Invoke(IPartServer::DISPID_UsePart, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep,
                           nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(BstrToAnsi(excep.bstrSource), "Vantoro.PartServer");
  EXPECT_EQ(BstrToAnsi(excep.bstrDescription), "Unknown part number X.");
  EXPECT_EQ(excep.scode, E_UNEXPECTED);
  // The strings in EXCEPINFO belong to the caller and are freed here.
  ClearExcepInfo(&excep);
}

TEST_F(ContractFrameTest, AddPartBroadcastsOnAddToTheConnectedSinks) {
  ASSERT_TRUE(vantoro);
  auto factory = PartServerFactory();
  // Declared outside the block so that it outlives the server object, whose connection point holds
  // a plain pointer to it.
  PartSink sink;
  {
    ComPtr<IPartServer> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPartServer, object.put_void()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(object->QueryInterface(IID_IConnectionPointContainer, container.put_void()), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID_IPartServerEvents, point.put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(cookie, 1u);
    VARIANT fields, values;
    VariantInit(&fields);
    fields.vt = VT_I4;
    VariantInit(&values);
    values.vt = VT_BSTR;
    values.bstrVal = nullptr;
    ASSERT_EQ(object->AddPart(fields, values), S_OK);
    // The id is 1 and the type of fields comes first, which shows that the reversal in AddPart and
    // the one in the sink cancel out.
    EXPECT_EQ(sink.log, "OnAdd(1,VT_I4,VT_BSTR)");
  }
  // Unadvise is never called. Leaving the block released the object, and its connection point must
  // have given back the reference taken by Advise.
  EXPECT_EQ(sink.refs, 1u);
}

}  // namespace
