// Objects for the channel's tests: a dispatch object whose members exercise the value types,
// failures, callbacks and by-reference arguments, and a sink that records what it is called with
// and can call back from inside its Invoke. Both count their living instances so a test can check
// that nothing is left behind.
//
// Members of TestObject (DISPID: behaviour):
//   1 Echo(value)            -> a copy of value
//   2 Raise(text)            -> DISP_E_EXCEPTION, exception information: source "Test.Source",
//                               description text, scode E_FAIL
//   3 FailWithInfo(text)     -> E_UNEXPECTED with error information (source "Test.Source",
//                               description text, interface IID_ITestErrors)
//   4 CallSink(sink, value)  -> calls sink's DISPID 1 with value and answers its result
//   5 Increment(byref I4)    -> adds 1 to the argument
//   6 Count()                -> number of calls so far
//   7 Hold(object)           -> keeps the object (VT_UNKNOWN or VT_DISPATCH) until Drop
//   8 Drop()                 -> releases what Hold kept
//   9 Rows(n)                -> a row array of n rows of five fields (BSTR, BSTR, R8, I4, I4)
//  10 Block(ms)              -> blocks the thread for ms without serving anything
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/automation/ole_variant.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_object_base.h"
#include "platform/com/com_ptr.h"

namespace rpc::testing {

inline constexpr IID IID_ITestErrors = {0x5D7C0A11, 0x2B44, 0x4C1E, {0x9A, 0x31, 0x70, 0x12, 0x6E, 0x3D, 0x88, 0x0B}};

// Made with one reference (adopt it with ComPtr<...>::Attach).
class TestObject final : public DispatchObjectBase<IDispatch> {
 public:
  TestObject();
  static ComPtr<IDispatch> Create();
  static int LiveCount();

  // IDispatch: no type information (the base's defaults); the members' names are its own.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // Runs inside Invoke before the member, for tests that release or disconnect mid-call.
  std::function<void()> beforeMember;

 private:
  ~TestObject() override;
  int calls_ = 0;
  ComPtr<IUnknown> held_;
};

class TestSink final : public DispatchObjectBase<IDispatch> {
 public:
  TestSink();
  static ComPtr<TestSink> Create();
  static int LiveCount();

  // IDispatch: no type information and no names (the base's defaults).
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // Every call: its DISPID and its arguments in declaration order.
  struct Call {
    DISPID member;
    std::vector<OleVariant> args;
  };
  std::vector<Call> calls;
  // When set, runs inside Invoke and gives the result.
  std::function<OleVariant(const Call&)> onInvoke;
  // An extra interface id the sink answers with its IDispatch (an event interface).
  IID eventIid = GUID_NULL;

 private:
  ~TestSink() override;
  void* QueryOther(REFIID riid) override;
};

// A class factory of TestObjects; counts its locks.
class TestFactory final : public ComObjectBase<IClassFactory> {
 public:
  static ComPtr<IClassFactory> Create();
  // IClassFactory
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL lock) override;

  int locks = 0;

 private:
  TestFactory() = default;
  ~TestFactory() override = default;
};

// Builds the row array of TestObject's Rows member.
OleVariant MakeRows(int n);

}  // namespace rpc::testing
