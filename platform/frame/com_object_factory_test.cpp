/*
 * Takes a TAutoObjectFactory over a small test type library through its life: the settings read
 * from the coclass, the messages raised when class and library do not fit, instance creation and
 * its refusals, server locks, and the process-wide factory list. Tests hold the library in a local
 * declared before the factory, so the factory goes first when the body ends. The fixture's
 * destructor runs after that and checks that the instance census balances and that the server
 * count and factory list are back at zero.
 */
#include "platform/frame/com_object_factory.h"

#include <gtest/gtest.h>

#include "platform/automation/error_info.h"
#include "platform/frame/com_server_count.h"
#include "platform/frame/testing/frame_test_support.h"

namespace frame_test {
namespace {

class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() { g_census = {}; }
  // Runs once the test body has returned and its smart pointers have let go, so it sees leaks that
  // no check inside the body could.
  ~FactoryTest() override {
    EXPECT_EQ(g_census.destroyed, g_census.initialized);
    EXPECT_EQ(ComServerObjectCount(), 0);
    EXPECT_EQ(ComClassManager().Count(), 0u);
    // The error object belongs to the thread and outlives a test; clearing it keeps one test's
    // failure out of the next.
    SetErrorInfo(0, nullptr);
  }
};

TEST_F(FactoryTest, SettingsComeFromTheCoclass) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  EXPECT_EQ(factory->ClassID(), CLSID_TestServer);
  EXPECT_EQ(factory->ClassName(), "TestServer");
  EXPECT_EQ(factory->Description(), "TestServer Object");
  EXPECT_EQ(factory->ProgID(), "TestLib.TestServer");
  // Instancing and threading are not read from the type library; these values equal the
  // constructor's default arguments.
  EXPECT_EQ(factory->Instancing(), TClassInstancing::ciMultiInstance);
  EXPECT_EQ(factory->ThreadingModel(), TThreadingModel::tmApartment);
  EXPECT_EQ(factory->DispIID(), IID_ITestServer);
  EXPECT_EQ(factory->ErrorIID(), IID_ITestServer);
  EXPECT_EQ(factory->EventIID(), DIID_ITestEvents);
  // Pointer equality: the factory must hold the library's own type information objects, not equal
  // copies.
  EXPECT_EQ(factory->DispTypeInfo(), static_cast<ITypeInfo*>(library.server.get()));
  EXPECT_EQ(factory->EventTypeInfo(), static_cast<ITypeInfo*>(library.events.get()));
  EXPECT_EQ(factory->ClassInfo(), static_cast<ITypeInfo*>(library.coclass.get()));
  EXPECT_EQ(factory->TypeLib(), static_cast<ITypeLib*>(library.lib.get()));
  EXPECT_EQ(library.coclass->Outstanding(), 0);
}

TEST_F(FactoryTest, CoclassWithoutSourceHasNoEventInterface) {
  TestLibrary library = MakeTestLibrary(CoclassShape::kNoEvents);
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  EXPECT_EQ(factory->EventIID(), GUID_NULL);
  EXPECT_EQ(factory->EventTypeInfo(), nullptr);
  // Its objects then have no connection point to find.
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IConnectionPointContainer, container.put_void()), S_OK);
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(DIID_ITestEvents, point.put()), CONNECT_E_NOCONNECTION);
}

struct MismatchRow {
  const char* name;
  CoclassShape shape;
  bool noLibrary;
  const char* message;
};

class LibraryMismatch : public FactoryTest, public ::testing::WithParamInterface<MismatchRow> {};

TEST_P(LibraryMismatch, FactoryCreationFailsWithItsMessage) {
  const MismatchRow& row = GetParam();
  TestLibrary library = MakeTestLibrary(row.shape);
  // The library is built for the null row too, so the reference checks below hold for each row
  // alike.
  ITypeLib* lib = row.noLibrary ? nullptr : library.lib.get();
  try {
    // Whatever part of the factory was built before the constructor threw is destroyed again, and
    // the process list must not keep it; the fixture's count check covers that.
    MakeFactory(lib, "TPartServer");
    ADD_FAILURE() << row.name << ": the factory was created";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), row.message) << row.name;
  }
  EXPECT_EQ(library.lib->RefCount(), 1u) << row.name;
  // The test's own reference is one and the library's is the second; in the kMissing shape the
  // library does not hold the coclass, so 1 remains. A higher number means the failed constructor
  // kept a reference.
  EXPECT_EQ(library.coclass->RefCount(), row.shape == CoclassShape::kMissing ? 1u : 2u) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LibraryMismatch,
    ::testing::Values(
        MismatchRow{"NoCoclassForTheClassId", CoclassShape::kMissing, false,
                    "Type information missing for class TPartServer"},
        MismatchRow{"NoLibrary", CoclassShape::kNormal, true, "Type information missing for class TPartServer"},
        MismatchRow{"NoDefaultInterface", CoclassShape::kNoDefault, false,
                    "Incorrect type information for class TPartServer"},
        MismatchRow{"DefaultInterfaceNotImplemented", CoclassShape::kUnrelatedDefault, false,
                    "Dispatch interface missing from class TPartServer"}),
    [](const ::testing::TestParamInfo<MismatchRow>& info) { return std::string(info.param.name); });

TEST_F(FactoryTest, CreateInstanceGivesAnInitialisedObjectWithOneReference) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  ComPtr<ITestServer> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestServer, object.put_void()), S_OK);
  EXPECT_EQ(g_census.initialized, 1);
  EXPECT_EQ(ComServerObjectCount(), 1);
  // The object holds the factory.
  EXPECT_EQ(factory->RefCount(), 2u);
  // The object arrived with one reference, so one more makes 2. The Release undoes it, and
  // clearing the pointer then drops the last one, which also gives back the object's reference on
  // the factory.
  ULONG count = object->AddRef();
  EXPECT_EQ(count, 2u);
  object->Release();
  object = nullptr;
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(factory->RefCount(), 1u);
}

TEST_F(FactoryTest, EachCreationMakesADistinctObject) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, first.put_void()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, second.put_void()), S_OK);
  // Comparing IUnknown pointers is COM's test of identity, so these are two objects, not two
  // interfaces of one.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(ComServerObjectCount(), 2);
}

TEST_F(FactoryTest, UnansweredInterfaceDestroysTheNewObject) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  // Starts as a non-null value so that the null check below proves the slot is written on failure.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnrelated, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_census.initialized, 1);
  EXPECT_EQ(g_census.destroyed, 1);
  EXPECT_EQ(ComServerObjectCount(), 0);
}

TEST_F(FactoryTest, OuterObjectIsRefused) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  TestSink outer("outer", nullptr);
  void* out = nullptr;
  EXPECT_EQ(factory->CreateInstance(outer.Unknown(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_census.initialized, 0);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(outer.refs, 1u);
}

TEST_F(FactoryTest, FailedInitialisationFailsTheCreation) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory<TFailingServer>(library.lib.get(), "TFailingServer");
  ComPtr<IUnknown> object;
  // The failure raised by initialisation reaches the caller as E_UNEXPECTED, with its text in the
  // thread's error object.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), E_UNEXPECTED);
  EXPECT_EQ(object, nullptr);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  EXPECT_EQ(ReadErrorInfo(info.get()).description, "Cannot initialise");
  // TFailingServer counts only its destruction.
  EXPECT_EQ(g_census.destroyed, 1);
  // Set back by hand, because the fixture expects destroyed to equal initialized, which is 0 here.
  g_census.destroyed = 0;
}

TEST_F(FactoryTest, LockServerCountsInTheObjectCount) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(ComServerObjectCount(), 2);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(ComServerObjectCount(), 0);
  // Two locks and two unlocks are balanced, so a third unlock is refused; the count is shared with
  // living objects, and an accepted one would take away another holder's share.
  EXPECT_EQ(factory->LockServer(0), E_UNEXPECTED);
  EXPECT_EQ(ComServerObjectCount(), 0);
}

TEST_F(FactoryTest, FactoryAnswersOnlyItsOwnInterfaces) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  ComPtr<IClassFactory> classFactory;
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, classFactory.put_void()), S_OK);
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(factory->QueryInterface(IID_IDispatch, dispatch.put_void()), E_NOINTERFACE);
}

TEST_F(FactoryTest, FactoryListHoldsEveryLivingFactory) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  ASSERT_EQ(ComClassManager().Count(), 1u);
  EXPECT_EQ(ComClassManager().GetFactoryFromClassID(CLSID_TestServer), factory.get());
  EXPECT_EQ(ComClassManager().GetFactoryFromClassID(IID_IUnrelated), nullptr);
  std::vector<std::string> seen;
  ComClassManager().ForEachFactory([&](TComObjectFactory& f) { seen.push_back(f.ProgID()); });
  EXPECT_EQ(seen, std::vector<std::string>{"TestLib.TestServer"});
  // Drops the last reference; the factory deletes itself and leaves the list, so the lookup finds
  // nothing.
  factory = nullptr;
  EXPECT_EQ(ComClassManager().GetFactoryFromClassID(CLSID_TestServer), nullptr);
}

}  // namespace
}  // namespace frame_test
