// ICalc: a dual interface described by hand-built type information, with one method for each
// kind of parameter the type-library marshaler carries; and CalcObject, which implements it
// (its IDispatch goes through the type information, as a server object's does).
//
//   slot  7  Add([in] long a, [in] long b, [out, retval] long* sum)
//   slot  8  Describe([in] BSTR name, [in] VARIANT fields, [out, retval] VARIANT* result)
//            result: an array of variants {name, fields}, bounds 0 to 1
//   slot  9  Swap([in, out] BSTR* text, [in, out] double* value): reverses text, negates value
//   slot 10  Fail([in] BSTR description): E_UNEXPECTED with error information
//            (source "Calc.Source", the description, interface ICalc)
//   slot 11  Sum([in] SAFEARRAY(long) values, [out, retval] long* total)
//   slot 12  Callback([in] IDispatch* sink, [in] VARIANT arg, [out, retval] VARIANT* result):
//            calls the sink's DISPID 1 with arg and answers its result
//   slot 13  GetSelf([out, retval] ICalc** self)
//   slot 14  Mixed([in] VARIANT_BOOL on, [in] double x, [in] short s, [out] VARIANT_BOOL* notOn,
//                  [out, retval] double* product): notOn = !on, product = x * s
//   slot 15  Rows([in] long count, [out, retval] VARIANT* rows): a copy of MakeRows(count)
#pragma once

#include "platform/automation/dispatch.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/automation/error_info.h"
#include "platform/automation/safe_array.h"
#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"

namespace rpc::testing {

struct ICalc : IDispatch {
  static constexpr IID iid = {0x3E5A9F10, 0x7C21, 0x4B8D, {0xA4, 0x02, 0x11, 0x9C, 0x5D, 0x6E, 0x20, 0x7F}};

  virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;
  virtual HRESULT Describe(BSTR name, VARIANT fields, VARIANT* result) = 0;
  virtual HRESULT Swap(BSTR* text, double* value) = 0;
  virtual HRESULT Fail(BSTR description) = 0;
  virtual HRESULT Sum(SAFEARRAY* values, int32_t* total) = 0;
  virtual HRESULT Callback(IDispatch* sink, VARIANT arg, VARIANT* result) = 0;
  virtual HRESULT GetSelf(ICalc** self) = 0;
  virtual HRESULT Mixed(VARIANT_BOOL on, double x, int16_t s, VARIANT_BOOL* notOn, double* product) = 0;
  virtual HRESULT Rows(int32_t count, VARIANT* rows) = 0;

 protected:
  ~ICalc() = default;
};

inline constexpr GUID LIBID_CalcLib = {0x3E5A9F11, 0x7C21, 0x4B8D, {0xA4, 0x02, 0x11, 0x9C, 0x5D, 0x6E, 0x20, 0x7F}};

// The library holding ICalc's description (made once per process).
ITypeLib* CalcTypeLib();
ITypeInfo* CalcTypeInfo();

class CalcObject final : public DispatchObjectBase<ICalc, ISupportErrorInfo> {
 public:
  CalcObject();
  static ComPtr<ICalc> Create();
  static int LiveCount();

  // IDispatch: type information and the count from the base, names and calls through ICalc's
  // description.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // ICalc
  HRESULT Add(int32_t a, int32_t b, int32_t* sum) override;
  HRESULT Describe(BSTR name, VARIANT fields, VARIANT* result) override;
  HRESULT Swap(BSTR* text, double* value) override;
  HRESULT Fail(BSTR description) override;
  HRESULT Sum(SAFEARRAY* values, int32_t* total) override;
  HRESULT Callback(IDispatch* sink, VARIANT arg, VARIANT* result) override;
  HRESULT GetSelf(ICalc** self) override;
  HRESULT Mixed(VARIANT_BOOL on, double x, int16_t s, VARIANT_BOOL* notOn, double* product) override;
  HRESULT Rows(int32_t count, VARIANT* rows) override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  ~CalcObject() override;
  ITypeInfo* TypeInfo() override { return CalcTypeInfo(); }
};

}  // namespace rpc::testing
