// The presence-check object and its factory in one process, over the compiled Oskarn library.
#include "presence/SimpleServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/automation/type_lib.h"
#include "platform/com/connection_point.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"

namespace {

// Gives each test its own type library and factory, and checks after the test that the process's
// COM server count is back to zero.
class SimpleOskarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The compiled library is found through this variable. Without it the assertion ends SetUp,
    // the test body is not run, and TearDown still follows with factory_ null.
    const char* build = std::getenv("VANTORO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(LoadTypeLibFromPath(std::string(build) + "/contract/Oskarn.tlb", typeLib_.put()), S_OK);
    factory_ = CreateSimpleOskarnFactory(typeLib_.get());
    ASSERT_NE(factory_, nullptr);
  }

  // Runs after the test body has returned, when its local ComPtr variables have already dropped
  // their references. What is still counted here was therefore leaked. The factory's reference
  // goes first, before the count is read.
  void TearDown() override {
    if (factory_) factory_->Release();
    EXPECT_EQ(ComServerObjectCount(), 0) << "an object or lock was left behind";
  }

  // Uses EXPECT because the ASSERT macros return without a value and so fit only void functions.
  // After a failed creation the caller gets whatever pointer CreateInstance left, which is why a
  // test may assert on it first.
  ComPtr<ISimpleOskarn> NewObject() {
    ComPtr<ISimpleOskarn> object;
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_ISimpleOskarn, object.put_void()), S_OK);
    return object;
  }

  ComPtr<ITypeLib> typeLib_;
  // A counted reference held as a plain pointer; TearDown gives it back.
  TAutoObjectFactory* factory_ = nullptr;
};

TEST_F(SimpleOskarnTest, TheFactoryHasTheClassSettingsOfTheLibrary) {
  EXPECT_EQ(factory_->ClassID(), CLSID_SimpleOskarn);
  EXPECT_EQ(factory_->ClassName(), "SimpleOskarn");
  EXPECT_EQ(factory_->Description(), "SimpleOskarn Object");
  EXPECT_EQ(factory_->ProgID(), "Oskarn.SimpleOskarn");
  EXPECT_EQ(factory_->DispIID(), IID_ISimpleOskarn);
  EXPECT_EQ(factory_->EventTypeInfo(), nullptr) << "the class has no events";
  EXPECT_EQ(factory_->Instancing(), TClassInstancing::ciMultiInstance);
  EXPECT_EQ(factory_->ThreadingModel(), TThreadingModel::tmApartment);
  // Nothing here registers the factory explicitly: constructing it is enough for the class manager
  // to find it by class ID, and the lookup must return this very object.
  EXPECT_EQ(ComClassManager().GetFactoryFromClassID(CLSID_SimpleOskarn), factory_);
}

// Every way a client calls AreYouThere, with the result it must see.
TEST_F(SimpleOskarnTest, AreYouThereAnswersTrueEarlyAndLateBound) {
  ComPtr<ISimpleOskarn> object = NewObject();
  ASSERT_TRUE(object);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.put_void()), S_OK);

  // Calls a member without arguments. The method's out parameter is not passed in DISPPARAMS; its
  // value comes back through result.
  auto invoke = [&](DISPID id, VARIANT* result) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, result, nullptr, nullptr);
  };
  // One way of calling. Each callable leaves its answer in a VARIANT, so the loop below can apply
  // the same checks to early and late binding.
  struct Way {
    const char* name;
    std::function<HRESULT(VARIANT*)> call;
  };
  const Way ways[] = {
      {"through the dual interface",
       [&](VARIANT* result) {
         // Starts at 0, the false value, so a method that returned S_OK without writing would fail
         // the comparison with VARIANT_TRUE.
         VARIANT_BOOL value = 0;
         HRESULT hr = object->AreYouThere(&value);
         result->vt = VT_BOOL;
         result->boolVal = value;
         return hr;
       }},
      {"through IDispatch by DISPID 1", [&](VARIANT* result) { return invoke(1, result); }},
      {"through IDispatch by name",
       [&](VARIANT* result) {
         std::u16string name = u"areyouthere";  // names resolve without regard to letter case
         // GetIDsOfNames takes pointers to writable characters, hence the local string and not a
         // literal.
         LPOLESTR names[] = {name.data()};
         DISPID id = 0;
         HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
         if (FAILED(hr)) return hr;
         EXPECT_EQ(id, 1);
         return invoke(id, result);
       }},
  };
  for (const Way& way : ways) {
    VARIANT result;
    // Sets the type to VT_EMPTY, so a call that stores no result fails the VT_BOOL check and does
    // not pass on leftover memory.
    VariantInit(&result);
    HRESULT hr = way.call(&result);
    EXPECT_EQ(hr, S_OK) << way.name << ": " << HResultHex(hr);
    EXPECT_EQ(result.vt, VT_BOOL) << way.name;
    EXPECT_EQ(result.boolVal, VARIANT_TRUE) << way.name << ": all 16 bits set, -1";
    VariantClear(&result);
  }
}

// Late binding can fail at two stages, and each has its own code: the name lookup for
// "AreYouHere", and the call itself for DISPID 2, since AreYouThere is member 1.
TEST_F(SimpleOskarnTest, AnUnknownNameOrMemberIsRefused) {
  ComPtr<ISimpleOskarn> object = NewObject();
  std::u16string name = u"AreYouHere";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(object->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST_F(SimpleOskarnTest, AreYouThereWithoutAPlaceForTheAnswerFailsInsteadOfWriting) {
  ComPtr<ISimpleOskarn> object = NewObject();
  EXPECT_EQ(object->AreYouThere(nullptr), E_POINTER);
}

// The refused entry matters as much as the others: the class has no events, so a client asking for
// connection points must get E_NOINTERFACE and not a container with nothing in it.
TEST_F(SimpleOskarnTest, TheObjectAnswersExactlyItsInterfaces) {
  ComPtr<ISimpleOskarn> object = NewObject();
  struct Answer {
    const char* name;
    IID iid;
    bool answered;
  };
  const Answer answers[] = {
      {"IUnknown", IID_IUnknown, true},
      {"ISupportErrorInfo", ISupportErrorInfo::iid, true},
      {"IProvideClassInfo", IProvideClassInfo::iid, true},
      {"IDispatch", IID_IDispatch, true},
      {"ISimpleOskarn", IID_ISimpleOskarn, true},
      {"IConnectionPointContainer", IConnectionPointContainer::iid, false},
  };
  for (const Answer& a : answers) {
    // A new pointer for each row, so the reference from a successful query is released before the
    // next one.
    ComPtr<IUnknown> found;
    HRESULT hr = object->QueryInterface(a.iid, found.put_void());
    EXPECT_EQ(hr, a.answered ? S_OK : E_NOINTERFACE) << a.name << ": " << HResultHex(hr);
  }
}

// Both objects are requested as IUnknown, because COM identifies an object by that pointer and
// different values then prove different objects. The count goes from 2 to 1 when first is cleared;
// second is released when the test body ends, which lets TearDown find 0.
TEST_F(SimpleOskarnTest, EachActivationMakesANewCountedObject) {
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IUnknown, first.put_void()), S_OK);
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IUnknown, second.put_void()), S_OK);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(ComServerObjectCount(), 2);
  first = nullptr;
  EXPECT_EQ(ComServerObjectCount(), 1);
}

}  // namespace
