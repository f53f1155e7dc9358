// DispatchObjectBase: ComObjectBase (platform/com/com_object_base.h) for a small object whose
// first interface is IDispatch or derives from it, with the IDispatch defaults written once.
//
// The table answers IDispatch with the first interface as well. The defaults:
//   - GetTypeInfoCount writes 1 when TypeInfo() gives type information, else 0 (E_POINTER for a
//     null pointer).
//   - GetTypeInfo writes an empty reference first. An object without type information gives
//     E_NOTIMPL at every index: it has no range to be out of. An object with type information
//     gives it at index 0 with a new reference, and DISP_E_BADINDEX for any other index, the one
//     answer out of range; a null pointer at index 0 gives E_POINTER.
//   - GetIDsOfNames gives E_NOTIMPL: an object that resolves names overrides it.
// Invoke is always the object's own.
#pragma once

#include <type_traits>

#include "platform/automation/dispatch.h"
#include "platform/automation/type_info.h"
#include "platform/com/com_object_base.h"

template <class Count, class First, class... Rest>
class DispatchObjectBaseT : public ComObjectBaseT<Count, First, Rest...> {
  static_assert(std::is_base_of_v<IDispatch, First>, "the first interface must be IDispatch or derive from it");

 public:
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = TypeInfo() ? 1 : 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    ITypeInfo* info = TypeInfo();
    if (!info) return E_NOTIMPL;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    if (!ppTInfo) return E_POINTER;
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

 protected:
  // The type information of the object's dispatch interface (no reference added), or null.
  virtual ITypeInfo* TypeInfo() { return nullptr; }

  // Answers IDispatch with the first interface. A class that answers more calls this for what
  // it does not answer itself.
  void* QueryOther(REFIID riid) override {
    return riid == IID_IDispatch ? static_cast<void*>(static_cast<IDispatch*>(static_cast<First*>(this))) : nullptr;
  }
};

template <class... Interfaces>
using DispatchObjectBase = DispatchObjectBaseT<ApartmentCount, Interfaces...>;
