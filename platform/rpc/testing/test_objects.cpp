/*
 * Automation objects for exercising calls: one whose DISPIDs echo, fail, call back, hold a
 * reference, build rows or block, one that records what it receives and lets a handler answer, and
 * a factory for the first. Both Invoke methods read their arguments through ArgsInOrder and hold a
 * reference to themselves until they return. Constructors and destructors keep the live counts, so
 * an object still referenced shows in LiveCount.
 */
#include "platform/rpc/testing/test_objects.h"

#include "platform/automation/error_info.h"
#include "platform/automation/safe_array.h"

#include <unistd.h>

namespace rpc::testing {

namespace {
int g_objects = 0;
int g_sinks = 0;

// Arguments arrive last first; this gives them in declaration order.
std::vector<OleVariant> ArgsInOrder(const DISPPARAMS* params) {
  std::vector<OleVariant> args;
  if (!params) return args;
  // A call f(a, b) arrives as {b, a}; indexes 1 then 0 give {a, b}. Counting from cArgs down to 1
  // keeps the unsigned index from wrapping below zero.
  for (UINT i = params->cArgs; i > 0; --i) args.emplace_back(params->rgvarg[i - 1]);
  return args;
}
}  // namespace

TestObject::TestObject() { ++g_objects; }
TestObject::~TestObject() { --g_objects; }
int TestObject::LiveCount() { return g_objects; }
ComPtr<IDispatch> TestObject::Create() { return ComPtr<IDispatch>::Attach(new TestObject()); }

HRESULT TestObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  static const char16_t* kNames[] = {u"Echo", u"Raise", u"FailWithInfo", u"CallSink", u"Increment",
                                     u"Count", u"Hold",  u"Drop",         u"Rows"};
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    // Names after the first are parameter names, which are not resolved here: {"Echo", "x"} gives
    // {1, DISPID_UNKNOWN} and DISP_E_UNKNOWNNAME.
    if (i > 0) {
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    for (int k = 0; k < 9; ++k)
      if (std::u16string_view(names[i]) == kNames[k]) ids[i] = k + 1;
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TestObject::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, UINT* argErr) {
  ComPtr<IDispatch> self(this);  // a member may release the last outside reference
  // Counted before any check, so failed calls count, and so does the Count call itself: after two
  // Echo calls it answers 3.
  ++calls_;
  if (beforeMember) beforeMember();
  std::vector<OleVariant> args = ArgsInOrder(params);
  auto argc = [&](size_t n) { return args.size() == n; };
  switch (member) {
    case 1:
      if (!argc(1)) return DISP_E_BADPARAMCOUNT;
      if (result) VariantCopy(result, &args[0].Raw());
      return S_OK;
    case 2:
      if (!argc(1)) return DISP_E_BADPARAMCOUNT;
      if (excepInfo) {
        *excepInfo = EXCEPINFO{};
        excepInfo->bstrSource = AllocBstr(u"Test.Source");
        excepInfo->bstrDescription = AllocBstr(args[0].AsWideString());
        excepInfo->scode = E_FAIL;
      }
      return DISP_E_EXCEPTION;
    case 3: {
      if (!argc(1)) return DISP_E_BADPARAMCOUNT;
      ErrorInfoFields fields;
      fields.iid = IID_ITestErrors;
      fields.source = "Test.Source";
      fields.description = args[0].AsString();
      fields.helpContext = 17;
      SetErrorInfoFields(fields);
      return E_UNEXPECTED;
    }
    case 4: {
      if (!argc(2) || (args[0].Type() != VT_DISPATCH && args[0].Type() != VT_UNKNOWN)) return DISP_E_TYPEMISMATCH;
      ComPtr<IDispatch> sink;
      if (!args[0].Raw().punkVal || FAILED(args[0].Raw().punkVal->QueryInterface(IID_IDispatch, sink.put_void())))
        return E_NOINTERFACE;
      VARIANT arg = args[1].Raw();
      DISPPARAMS p{&arg, nullptr, 1, 0};
      return sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, result, excepInfo, argErr);
    }
    case 5:
      // The raw argument is used because the increment must go through the caller's pointer. A
      // null params gives no args, so argc(1) has already ruled it out.
      if (!argc(1) || params->rgvarg[0].vt != (VT_BYREF | VT_I4)) {
        if (argErr) *argErr = 0;
        return DISP_E_TYPEMISMATCH;
      }
      *params->rgvarg[0].plVal += 1;
      return S_OK;
    case 6:
      if (result) {
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = calls_;
      }
      return S_OK;
    case 7:
      if (!argc(1) || !args[0].Raw().punkVal) return DISP_E_TYPEMISMATCH;
      held_ = ComPtr<IUnknown>(args[0].Raw().punkVal);
      return S_OK;
    case 8:
      held_ = nullptr;
      return S_OK;
    case 9:
      if (!argc(1)) return DISP_E_BADPARAMCOUNT;
      if (result) *result = MakeRows(args[0].AsInteger()).Detach();
      return S_OK;
    // Reachable by DISPID only, as the name table stops at 9. The argument is in milliseconds, and
    // the sleep blocks the whole thread, its event loop included.
    case 10:
      if (!argc(1)) return DISP_E_BADPARAMCOUNT;
      ::usleep(static_cast<useconds_t>(args[0].AsInteger()) * 1000);
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

TestSink::TestSink() { ++g_sinks; }
TestSink::~TestSink() { --g_sinks; }
int TestSink::LiveCount() { return g_sinks; }
ComPtr<TestSink> TestSink::Create() { return ComPtr<TestSink>::Attach(new TestSink()); }

void* TestSink::QueryOther(REFIID riid) {
  // Lets the sink pass for an event interface chosen at run time; GUID_NULL means none is set.
  if (eventIid != GUID_NULL && riid == eventIid) return static_cast<IDispatch*>(this);
  return DispatchObjectBase<IDispatch>::QueryOther(riid);
}

HRESULT TestSink::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                         UINT*) {
  ComPtr<TestSink> self(this);
  calls.push_back(Call{member, ArgsInOrder(params)});
  // A copy, because the handler may clear calls, or a nested call may grow it, and a reference
  // into the vector would then dangle.
  Call call = calls.back();
  OleVariant answer;
  if (onInvoke) answer = onInvoke(call);
  if (result) *result = answer.Detach();
  return S_OK;
}

ComPtr<IClassFactory> TestFactory::Create() { return ComPtr<IClassFactory>::Attach(new TestFactory()); }

HRESULT TestFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  ComPtr<IDispatch> object = TestObject::Create();
  // The local reference goes on return, leaving the caller's; if the query fails, the object is
  // destroyed.
  return object->QueryInterface(riid, ppv);
}

HRESULT TestFactory::LockServer(BOOL lock) {
  locks += lock ? 1 : -1;
  return S_OK;
}

OleVariant MakeRows(int n) {
  // Both bounds are inclusive. MakeRows(3) has rows 0 to 2, the last being "P100002", "Part number
  // 2", 2.5, 2, 5.
  OleVariant rows = OleVariant::CreateArray(0, n - 1, VT_VARIANT);
  for (int i = 0; i < n; ++i) {
    OleVariant row = OleVariant::CreateArray(0, 4, VT_VARIANT);
    row.PutElement(0, OleVariant("P" + std::to_string(100000 + i)));
    row.PutElement(1, OleVariant("Part number " + std::to_string(i)));
    row.PutElement(2, OleVariant(1.25 * i));
    row.PutElement(3, OleVariant(static_cast<int32_t>(i % 50)));
    row.PutElement(4, OleVariant(static_cast<int32_t>(5)));
    rows.PutElement(i, row);
  }
  return rows;
}

}  // namespace rpc::testing
