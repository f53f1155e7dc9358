#include "platform/automation/variant.h"

#include <cstdio>
#include <cstring>

#include "platform/automation/safe_array.h"

namespace {

// Types a VARIANT may hold directly (without VT_ARRAY or VT_BYREF).
bool IsScalarType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Whether vt is a type a VARIANT may carry at all.
bool IsValidVariantType(VARTYPE vt) {
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_ARRAY) return base == VT_VARIANT || (IsScalarType(base) && base != VT_EMPTY && base != VT_NULL);
  if (vt & VT_BYREF) return base == VT_VARIANT || (IsScalarType(base) && base != VT_EMPTY && base != VT_NULL);
  return IsScalarType(base);
}

const char* BaseTypeName(VARTYPE base) {
  switch (base) {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_NULL: return "VT_NULL";
    case VT_I2: return "VT_I2";
    case VT_I4: return "VT_I4";
    case VT_R4: return "VT_R4";
    case VT_R8: return "VT_R8";
    case VT_CY: return "VT_CY";
    case VT_DATE: return "VT_DATE";
    case VT_BSTR: return "VT_BSTR";
    case VT_DISPATCH: return "VT_DISPATCH";
    case VT_ERROR: return "VT_ERROR";
    case VT_BOOL: return "VT_BOOL";
    case VT_VARIANT: return "VT_VARIANT";
    case VT_UNKNOWN: return "VT_UNKNOWN";
    case VT_DECIMAL: return "VT_DECIMAL";
    case VT_I1: return "VT_I1";
    case VT_UI1: return "VT_UI1";
    case VT_UI2: return "VT_UI2";
    case VT_UI4: return "VT_UI4";
    case VT_I8: return "VT_I8";
    case VT_UI8: return "VT_UI8";
    case VT_INT: return "VT_INT";
    case VT_UINT: return "VT_UINT";
    case VT_VOID: return "VT_VOID";
    case VT_HRESULT: return "VT_HRESULT";
    case VT_PTR: return "VT_PTR";
    case VT_SAFEARRAY: return "VT_SAFEARRAY";
    case VT_CARRAY: return "VT_CARRAY";
    case VT_USERDEFINED: return "VT_USERDEFINED";
    case VT_LPSTR: return "VT_LPSTR";
    case VT_LPWSTR: return "VT_LPWSTR";
    default: return nullptr;
  }
}

// Fills dest (treated as uninitialised) with a deep copy of src. On failure dest is untouched.
HRESULT CopyInto(VARIANT* dest, const VARIANT& src) {
  VARIANT tmp = src;  // scalars, byref pointers and the reserved words travel as they are
  switch (src.vt) {
    case VT_BSTR:
      if (src.bstrVal) {
        tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src.bstrVal), SysStringByteLen(src.bstrVal));
        if (!tmp.bstrVal) return E_OUTOFMEMORY;
      }
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (src.punkVal) src.punkVal->AddRef();
      break;
    default:
      if ((src.vt & VT_ARRAY) && !(src.vt & VT_BYREF) && src.parray) {
        HRESULT hr = SafeArrayCopy(src.parray, &tmp.parray);
        if (FAILED(hr)) return hr;
      }
      break;
  }
  *dest = tmp;
  return S_OK;
}

// The VARIANT that a VT_BYREF variant refers to, as a variant of its own holding the value (not
// yet copied). Fails for a null reference or a reference to a reference.
HRESULT Dereference(const VARIANT& src, VARIANT* out) {
  VariantInit(out);
  const VARTYPE base = src.vt & ~VT_BYREF;
  if (!src.byref) return E_POINTER;
  if (base == VT_VARIANT) {
    const VARIANT& inner = *src.pvarVal;
    if (inner.vt == (VT_BYREF | VT_VARIANT)) return DISP_E_BADVARTYPE;
    if (inner.vt & VT_BYREF) return Dereference(inner, out);
    *out = inner;
    return S_OK;
  }
  out->vt = base;
  if (base & VT_ARRAY) {
    out->parray = *static_cast<SAFEARRAY**>(src.byref);
    return S_OK;
  }
  size_t size = 0;
  switch (base) {
    case VT_I1: case VT_UI1: size = 1; break;
    case VT_I2: case VT_UI2: case VT_BOOL: size = 2; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: size = 4; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: size = 8; break;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: size = sizeof(void*); break;
    default: return DISP_E_BADVARTYPE;
  }
  std::memcpy(&out->llVal, src.byref, size);
  return S_OK;
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
  if (!pvarg) return;
  std::memset(pvarg, 0, sizeof(VARIANT));
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  // The common values first: nothing to free, or one string.
  switch (pvarg->vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_ERROR: case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      VariantInit(pvarg);
      return S_OK;
    case VT_BSTR:
      SysFreeString(pvarg->bstrVal);
      VariantInit(pvarg);
      return S_OK;
    default:
      break;
  }
  if (!IsValidVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt & VT_ARRAY) {
      if (pvarg->parray) {
        // A locked array stays with the variant; freeing it would pull it from under its user.
        HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (pvarg->vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) {
      if (pvarg->punkVal) pvarg->punkVal->Release();
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // Copy before clearing: the source may live inside what the destination owns.
  VARIANT copy;
  HRESULT hr = CopyInto(&copy, *pvargSrc);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  if (!(pvargSrc->vt & VT_BYREF)) {
    if (pvarDest == pvargSrc) return S_OK;
    return VariantCopy(pvarDest, pvargSrc);
  }
  VARIANT target;
  HRESULT hr = Dereference(*pvargSrc, &target);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  hr = CopyInto(&copy, target);
  if (FAILED(hr)) return hr;
  // A reference owns nothing, so the destination may be overwritten even when it is the source.
  if (pvarDest != pvargSrc) {
    hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
  }
  *pvarDest = copy;
  return S_OK;
}

std::string VarTypeName(VARTYPE vt) {
  std::string name;
  if (vt & VT_BYREF) name += "VT_BYREF|";
  if (vt & VT_ARRAY) name += "VT_ARRAY|";
  const VARTYPE base = vt & VT_TYPEMASK;
  const char* baseName = BaseTypeName(base);
  if (baseName && !(vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF))) {
    name += baseName;
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(vt & ~(VT_ARRAY | VT_BYREF)));
    name += buf;
  }
  return name;
}
