// DispatchObject: the base of the small IDispatch objects through which the activation service
// and its clients talk (the activator, a client's session, a process's agent). Members are
// methods called by DISPID with positional arguments; the hand-written IDispatch marshaler
// carries them, so no type library is needed.
//
// DispArgs reads the arguments of one call in declaration order, with strict types: a member
// that wants VT_I4 gets DISP_E_TYPEMISMATCH for anything else, and a wrong argument count gives
// DISP_E_BADPARAMCOUNT. Members return their HRESULT from Invoke and describe failures with
// error information (which travels back with the reply).
//
// Not API: internal to platform/activation. Thread: the apartment's; reference counts are not
// atomic. An object deletes itself when its count returns to zero.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"

namespace activation::protocol {

class DispArgs {
 public:
  // params as Invoke received them (rgvarg in reverse order).
  explicit DispArgs(const DISPPARAMS* params);

  size_t size() const { return args_.size(); }
  // DISP_E_BADPARAMCOUNT unless there are exactly n arguments.
  HRESULT Expect(size_t n) const;

  Result<int32_t> Int(size_t i) const;
  // A BSTR as UTF-8.
  Result<std::string> Text(size_t i) const;
  // A GUID in registry form, given as text.
  Result<GUID> Guid(size_t i) const;
  // VT_UNKNOWN or VT_DISPATCH (may be null when allowNull); no reference is added.
  Result<IUnknown*> Object(size_t i, bool allowNull = false) const;
  // VT_ARRAY|VT_UI1.
  Result<std::vector<uint8_t>> Bytes(size_t i) const;
  // Any value, as it arrived.
  Result<const VARIANT*> Any(size_t i) const;
  // VT_ARRAY|VT_I4 (a null array is empty).
  Result<std::vector<int32_t>> Ints(size_t i) const;

 private:
  Result<const VARIANT*> At(size_t i, VARTYPE vt) const;
  std::vector<const VARIANT*> args_;  // declaration order
};

class DispatchObject : public DispatchObjectBase<IDispatch> {
 public:
  // IDispatch: the defaults of DispatchObjectBase for type information (none), and
  // GetIDsOfNames, which answers the member names given to the constructor.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 protected:
  using MemberNames = std::initializer_list<std::pair<DISPID, const char*>>;
  explicit DispatchObject(MemberNames names);
  ~DispatchObject() override = default;

  // One member call; result is VT_EMPTY on entry and may be left so. DISP_E_MEMBERNOTFOUND for
  // an unknown DISPID.
  virtual HRESULT Call(DISPID member, const DispArgs& args, VARIANT* result) = 0;

 private:
  std::vector<std::pair<DISPID, std::string>> names_;
};

// Makes error information with this description the thread's current one and returns hr, so
// that a member can write `return Fail(hr, "...")`.
HRESULT Fail(HRESULT hr, const std::string& description);
HRESULT Fail(const Error& error);

// The description of the calling thread's current error information (taken), or "".
std::string TakeErrorDescription();

// A member call on an IDispatch: arguments in declaration order.
class DispCall {
 public:
  DispCall() = default;
  DispCall(const DispCall&) = delete;
  DispCall& operator=(const DispCall&) = delete;
  ~DispCall();

  DispCall& Int(int32_t value);
  DispCall& Text(std::string_view utf8);
  DispCall& Guid(const GUID& guid);
  DispCall& Object(IUnknown* p, VARTYPE vt = VT_UNKNOWN);
  DispCall& Bytes(const std::vector<uint8_t>& bytes);
  DispCall& Ints(const std::vector<int32_t>& values);
  // Takes over value (left VT_EMPTY).
  DispCall& Take(VARIANT* value);

  // Invokes member with DISPATCH_METHOD; result (may be null) receives the member's result.
  HRESULT Invoke(IDispatch* target, DISPID member, VARIANT* result = nullptr);
  // Sends the call to a proxy without waiting for its answer (PostInvoke, platform/rpc/marshal.h):
  // S_OK once it is in the peer's socket; the member's own result is never seen.
  HRESULT Post(IDispatch* target, DISPID member);

 private:
  std::vector<VARIANT> args_;  // declaration order
};

// Reads one element of a VT_ARRAY|VT_VARIANT result by index, with the wanted type.
Result<int32_t> ResultInt(const VARIANT& array, LONG index);
Result<std::vector<uint8_t>> ResultBytes(const VARIANT& array, LONG index);
// A VT_ARRAY|VT_VARIANT of the given values (taken over; they are left VT_EMPTY).
HRESULT MakeResultArray(std::vector<VARIANT>& values, VARIANT* out);
// VT_ARRAY|VT_UI1 of bytes.
VARIANT BytesVariant(const std::vector<uint8_t>& bytes);

}  // namespace activation::protocol
