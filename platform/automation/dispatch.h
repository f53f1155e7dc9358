// IDispatch: late-bound calls by DISPID with positional arguments in reverse order.
#pragma once

#include "platform/automation/variant.h"
#include "platform/com/unknown.h"

struct ITypeInfo;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

struct DISPPARAMS {
  // With three arguments the method's first parameter is rgvarg[2].
  VARIANTARG* rgvarg;  // the last parameter of the method is rgvarg[0]
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  // Named arguments are included in cArgs, so this count may not exceed it; InvokeFromTypeInfo
  // returns E_INVALIDARG otherwise.
  UINT cNamedArgs;
};

// Whoever receives a filled one owns its strings. Clear it before passing it to another call,
// since filling zeroes the old pointers without freeing them.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  // Keeps the method's own failure code, because the call itself then returns DISP_E_EXCEPTION.
  SCODE scode;
};

// Frees the strings of an EXCEPINFO and zeroes it.
void ClearExcepInfo(EXCEPINFO* info);

struct IDispatch : IUnknown {
  static constexpr IID iid = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  // Protected and non-virtual, so clients cannot delete through this interface and must use
  // Release.
  ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = IDispatch::iid;
