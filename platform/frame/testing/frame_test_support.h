// Test support for the automation-server frame: a small type library "TestLib" (built by hand
// with the fakes of platform/automation/testing/type_info_fake.h), a dual interface ITestServer with an
// event interface ITestEvents, the automation class TTestServer that implements it, and event
// sinks that record the calls they receive. Not part of any library.
#pragma once

#include <string>
#include <vector>

#include "platform/automation/testing/type_info_fake.h"
#include "platform/com/connection_point.h"
#include "platform/com/exception.h"
#include "platform/frame/com_object.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/connection_points.h"

namespace frame_test {

inline constexpr GUID LIBID_TestLib = {0x5B1C0000, 0x77AA, 0x4E21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x00}};
inline constexpr IID IID_ITestServer = {0x5B1C0001, 0x77AA, 0x4E21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x01}};
inline constexpr IID DIID_ITestEvents = {0x5B1C0002, 0x77AA, 0x4E21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02}};
inline constexpr CLSID CLSID_TestServer = {0x5B1C0003, 0x77AA, 0x4E21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x03}};
inline constexpr IID IID_IUnrelated = {0x5B1C0004, 0x77AA, 0x4E21, {0xA0, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x04}};

struct ITestServer : IDispatch {
  static constexpr IID iid = IID_ITestServer;
  virtual HRESULT Add(LONG a, LONG b, LONG* result) = 0;  // DISPID 1
  virtual HRESULT Fail(BSTR message) = 0;                 // DISPID 2: raises Exception(message)
  virtual HRESULT FailOle(LONG code) = 0;                 // DISPID 3: raises EOleSysError(code)
  virtual HRESULT AreYouThere(VARIANT_BOOL* value) = 0;   // DISPID 4
};

enum TestServerMember : DISPID { kAdd = 1, kFail = 2, kFailOle = 3, kAreYouThere = 4 };
enum TestEventsMember : DISPID { kOnThing = 1 };

// What the tests observe of the objects that exist.
struct Census {
  int initialized = 0;
  int destroyed = 0;
};
inline Census g_census;

class TTestServer : public TAutoObjectImpl<TTestServer, ITestServer> {
 public:
  void Initialize() override {
    TAutoObjectImpl::Initialize();
    ++g_census.initialized;
    FConnectionPoints = std::make_unique<TConnectionPoints>(*this);
    if (AutoFactory() && AutoFactory()->EventTypeInfo())
      FConnectionPoints->CreateConnectionPoint(AutoFactory()->EventIID(), TConnectionKind::ckMulti);
  }

  // ITestServer
  HRESULT Add(LONG a, LONG b, LONG* result) override {
    return SafeCall([&] { *result = a + b; });
  }
  HRESULT Fail(BSTR message) override {
    return SafeCall([&] { throw Exception(BstrToAnsi(message)); });
  }
  HRESULT FailOle(LONG code) override {
    return SafeCall([&] { throw EOleSysError("OLE call failed", code, 5); });
  }
  HRESULT AreYouThere(VARIANT_BOOL* value) override {
    return SafeCall([&] { *value = VARIANT_TRUE; });
  }

  TConnectionPoints* ConnectionPoints() const { return FConnectionPoints.get(); }

 protected:
  ~TTestServer() override {
    // A reference taken and dropped while the object goes must not destroy it a second time.
    ComPtr<IUnknown> self(GetUnknown());
    self = nullptr;
    ++g_census.destroyed;
  }

 private:
  std::unique_ptr<TConnectionPoints> FConnectionPoints;
};

// A class whose initialisation fails.
class TFailingServer : public TAutoObjectImpl<TFailingServer, ITestServer> {
 public:
  void Initialize() override {
    TAutoObjectImpl::Initialize();
    throw Exception("Cannot initialise");
  }
  HRESULT Add(LONG, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT Fail(BSTR) override { return E_NOTIMPL; }
  HRESULT FailOle(LONG) override { return E_NOTIMPL; }
  HRESULT AreYouThere(VARIANT_BOOL*) override { return E_NOTIMPL; }

 protected:
  ~TFailingServer() override { ++g_census.destroyed; }
};

// How the library's coclass is described; the factory tests vary it.
enum class CoclassShape {
  kNormal,             // ITestServer default, ITestEvents default source
  kNoEvents,           // ITestServer default only
  kNoDefault,          // ITestServer listed but not marked default
  kUnrelatedDefault,   // an interface the class does not implement is the default
  kMissing,            // the library has no coclass for CLSID_TestServer
};

struct TestLibrary {
  ComPtr<fake::TypeLib> lib;
  ComPtr<fake::TypeInfo> server;
  ComPtr<fake::TypeInfo> events;
  ComPtr<fake::TypeInfo> coclass;
};

inline TestLibrary MakeTestLibrary(CoclassShape shape = CoclassShape::kNormal) {
  using fake::In;
  using fake::Ptr;
  using fake::Retval;
  using fake::T;
  TestLibrary t;
  t.lib = fake::TypeLib::Make("TestLib", LIBID_TestLib);

  t.server = fake::TypeInfo::Make(TKIND_INTERFACE, IID_ITestServer, "ITestServer",
                                  "Dispatch interface for TestServer Object",
                                  TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  t.server->SetBase(fake::DispatchBase(), 7);
  t.server->AddFunc({"Add", kAdd, 7, {In("a", T(VT_I4)), In("b", T(VT_I4)), Retval("result", Ptr(VT_I4))}});
  t.server->AddFunc({"Fail", kFail, 8, {In("message", T(VT_BSTR))}});
  t.server->AddFunc({"FailOle", kFailOle, 9, {In("code", T(VT_I4))}});
  t.server->AddFunc({"AreYouThere", kAreYouThere, 10, {Retval("value", Ptr(VT_BOOL))}});

  t.events = fake::TypeInfo::Make(TKIND_DISPATCH, DIID_ITestEvents, "ITestEvents", "Events interface",
                                  TYPEFLAG_FDISPATCHABLE);
  t.events->AddFunc({"OnThing", kOnThing, 0, {In("text", T(VT_BSTR))}, INVOKE_FUNC, T(VT_VOID), FUNC_DISPATCH});

  auto unrelated = fake::TypeInfo::Make(TKIND_INTERFACE, IID_IUnrelated, "IUnrelated", {}, TYPEFLAG_FDUAL);
  unrelated->SetBase(fake::DispatchBase(), 7);

  t.coclass = fake::TypeInfo::Make(TKIND_COCLASS, CLSID_TestServer, "TestServer", "TestServer Object",
                                   TYPEFLAG_FCANCREATE);
  switch (shape) {
    case CoclassShape::kNormal:
      t.coclass->AddImpl(t.server, IMPLTYPEFLAG_FDEFAULT);
      t.coclass->AddImpl(t.events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
      break;
    case CoclassShape::kNoEvents:
      t.coclass->AddImpl(t.server, IMPLTYPEFLAG_FDEFAULT);
      break;
    case CoclassShape::kNoDefault:
      t.coclass->AddImpl(t.server, 0);
      t.coclass->AddImpl(t.events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
      break;
    case CoclassShape::kUnrelatedDefault:
      t.coclass->AddImpl(unrelated, IMPLTYPEFLAG_FDEFAULT);
      break;
    case CoclassShape::kMissing:
      break;
  }
  t.lib->Add(t.server);
  t.lib->Add(t.events);
  t.lib->Add(unrelated);
  if (shape != CoclassShape::kMissing) t.lib->Add(t.coclass);
  return t;
}

// Owns a factory the way a program does: the creator's one reference.
template <class TClass = TTestServer>
ComPtr<TAutoObjectFactory> MakeFactory(ITypeLib* lib, const char* name = "TTestServer") {
  return ComPtr<TAutoObjectFactory>::Attach(new TAutoObjectFactory(lib, ComClassOf<TClass>(name), CLSID_TestServer));
}

// An event sink that records every call in a shared log, and that may run an action inside its
// Invoke (to disconnect or connect sinks during a broadcast).
class TestSink final : public IDispatch {
 public:
  TestSink(std::string name, std::string* log, bool answersEvents = true)
      : name_(std::move(name)), log_(log), answersEvents_(answersEvents) {}

  ULONG refs = 1;
  std::function<void()> duringInvoke;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || (answersEvents_ && riid == DIID_ITestEvents)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != kOnThing) return DISP_E_MEMBERNOTFOUND;
    *log_ += name_;
    if (duringInvoke) duringInvoke();
    return S_OK;
  }

  IUnknown* Unknown() { return static_cast<IDispatch*>(this); }

 private:
  std::string name_;
  std::string* log_;
  bool answersEvents_;
};

}  // namespace frame_test
