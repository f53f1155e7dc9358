#include "platform/automation/safe_array.h"

#include <cstring>
#include <limits>

#include "platform/automation/block_cache.h"

namespace {

// Size of one element of an array of vt; 0 for a type arrays cannot hold.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

USHORT FeaturesFor(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR;
    case VT_UNKNOWN: return FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_DISPATCH;
    case VT_VARIANT: return FADF_VARIANT;
    default: return 0;
  }
}

// Refuses lock counts that would wrap; nobody nests locks that deep on purpose.
constexpr ULONG kMaxLocks = 0xFFFF;

// Number of elements over all dimensions, or false when it does not fit in memory terms.
bool CountElements(UINT cDims, const SAFEARRAYBOUND* bounds, ULONG elemSize, size_t* count) {
  size_t n = 1;
  for (UINT d = 0; d < cDims; ++d) {
    const size_t c = bounds[d].cElements;
    if (c != 0 && n > std::numeric_limits<size_t>::max() / c) return false;
    n *= c;
  }
  if (n != 0 && n > std::numeric_limits<ULONG>::max()) return false;
  if (n != 0 && n > std::numeric_limits<size_t>::max() / elemSize) return false;
  *count = n;
  return true;
}

// The element's offset (in elements) for one index per dimension, dimension 1 varying fastest.
HRESULT Offset(const SAFEARRAY* psa, const LONG* rgIndices, size_t* offset) {
  size_t stride = 1;
  size_t off = 0;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    const int64_t rel = static_cast<int64_t>(rgIndices[d]) - psa->rgsabound[d].lLbound;
    if (rel < 0 || rel >= static_cast<int64_t>(psa->rgsabound[d].cElements)) return DISP_E_BADINDEX;
    off += static_cast<size_t>(rel) * stride;
    stride *= psa->rgsabound[d].cElements;
  }
  *offset = off;
  return S_OK;
}

void* ElementAt(const SAFEARRAY* psa, size_t offset) {
  return static_cast<char*>(psa->pvData) + offset * psa->cbElements;
}

void ReleaseElement(VARTYPE vt, void* slot) {
  switch (vt) {
    case VT_BSTR: {
      BSTR* s = static_cast<BSTR*>(slot);
      SysFreeString(*s);
      *s = nullptr;
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown** p = static_cast<IUnknown**>(slot);
      if (*p) (*p)->Release();
      *p = nullptr;
      break;
    }
    case VT_VARIANT:
      VariantClear(static_cast<VARIANT*>(slot));
      break;
    default:
      break;
  }
}

// Writes a copy of the variant `from` into the uninitialised slot `to`; on failure `to` is
// VT_EMPTY. The types that rows are made of are copied here directly, the rest by VariantCopy.
HRESULT CopyVariantElement(const VARIANT* from, VARIANT* to) {
  switch (from->vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_ERROR: case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      *to = *from;
      return S_OK;
    case VT_BSTR:
      *to = *from;
      if (from->bstrVal) {
        const char* bytes = reinterpret_cast<const char*>(from->bstrVal);
        to->bstrVal = SysAllocStringByteLen(bytes, SysStringByteLen(from->bstrVal));
        if (!to->bstrVal) {
          VariantInit(to);
          return E_OUTOFMEMORY;
        }
      }
      return S_OK;
    case VT_ARRAY | VT_VARIANT:
      *to = *from;
      if (HRESULT hr = SafeArrayCopy(from->parray, &to->parray); FAILED(hr)) {
        VariantInit(to);
        return hr;
      }
      return S_OK;
    default:
      VariantInit(to);
      return VariantCopy(to, from);
  }
}

// Frees what a variant element owns, as VariantClear would, without resetting the slot: the
// array's storage goes next.
void ReleaseVariantElement(VARIANT* v) {
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      return;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (v->punkVal) v->punkVal->Release();
      return;
    default:
      // Everything else but arrays owns nothing, or is a type VariantClear leaves alone too.
      if (v->vt & VT_ARRAY) VariantClear(v);
  }
}

// Writes a copy of the value at `from` (an element slot of the same type) into the uninitialised
// slot `to`.
HRESULT CopyElement(VARTYPE vt, ULONG size, const void* from, void* to) {
  switch (vt) {
    case VT_BSTR: {
      BSTR s = *static_cast<const BSTR*>(from);
      BSTR copy = s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr;
      if (s && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(to) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p = *static_cast<IUnknown* const*>(from);
      if (p) p->AddRef();
      *static_cast<IUnknown**>(to) = p;
      return S_OK;
    }
    case VT_VARIANT:
      return CopyVariantElement(static_cast<const VARIANT*>(from), static_cast<VARIANT*>(to));
    default:
      std::memcpy(to, from, size);
      return S_OK;
  }
}

// An array is one block: a hidden header with the block's size, the descriptor, then the data
// (aligned as malloc aligns). The size is kept rather than worked out again from the bounds, so
// the block always goes back to the size class it came from.
struct BlockHeader {
  size_t bytes;
  size_t unused;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "the descriptor stays aligned as malloc aligns");

size_t DescriptorBytes(UINT cDims) {
  const size_t bytes = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  return (bytes + 15) & ~size_t{15};
}

BlockHeader* HeaderOf(SAFEARRAY* psa) { return reinterpret_cast<BlockHeader*>(psa) - 1; }

void DestroyData(SAFEARRAY* psa) {
  if (!psa->pvData) return;
  const size_t n = SafeArrayElementCount(psa);
  if (psa->fFeatures & FADF_VARIANT) {
    auto* items = static_cast<VARIANT*>(psa->pvData);
    for (size_t i = 0; i < n; ++i) ReleaseVariantElement(&items[i]);
  } else if (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) {
    for (size_t i = 0; i < n; ++i) ReleaseElement(psa->vt, ElementAt(psa, i));
  }
  // The data lives in the array's own block.
  psa->pvData = nullptr;
}

// A new array whose elements are not yet written (the caller writes every one, or zeroes them).
SAFEARRAY* CreateUninitialised(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, size_t* count) {
  const ULONG elemSize = ElementSize(vt);
  if (elemSize == 0 || cDims == 0 || cDims > std::numeric_limits<USHORT>::max() || !rgsabound) return nullptr;
  for (UINT d = 0; d < cDims; ++d) {
    // The upper bound (lower + count - 1) must be a LONG too, also for an empty dimension.
    const int64_t upper = static_cast<int64_t>(rgsabound[d].lLbound) + rgsabound[d].cElements - 1;
    if (upper > std::numeric_limits<LONG>::max() || upper < static_cast<int64_t>(std::numeric_limits<LONG>::min()))
      return nullptr;
  }
  if (!CountElements(cDims, rgsabound, elemSize, count)) return nullptr;
  const size_t descriptorBytes = DescriptorBytes(cDims);
  const size_t dataBytes = *count * elemSize;
  if (dataBytes > std::numeric_limits<size_t>::max() - sizeof(BlockHeader) - descriptorBytes) return nullptr;
  const size_t blockBytes = sizeof(BlockHeader) + descriptorBytes + dataBytes;
  auto* header = static_cast<BlockHeader*>(automation_detail::AllocateBlock(blockBytes));
  if (!header) return nullptr;
  header->bytes = blockBytes;
  auto* psa = reinterpret_cast<SAFEARRAY*>(header + 1);
  std::memset(psa, 0, descriptorBytes);
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = FeaturesFor(vt);
  psa->cbElements = elemSize;
  psa->vt = vt;
  std::memcpy(psa->rgsabound, rgsabound, cDims * sizeof(SAFEARRAYBOUND));
  if (*count > 0) psa->pvData = reinterpret_cast<char*>(psa) + descriptorBytes;
  return psa;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  size_t count = 0;
  SAFEARRAY* psa = CreateUninitialised(vt, cDims, rgsabound, &count);
  // Zeroed memory is a valid empty element of every type: VT_EMPTY, null BSTR, null pointer.
  if (psa && psa->pvData) std::memset(psa->pvData, 0, count * psa->cbElements);
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  DestroyData(psa);
  BlockHeader* header = HeaderOf(psa);
  automation_detail::FreeBlock(header, header->bytes);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = psa->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[nDim - 1].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
  // Creation guarantees the result is a LONG.
  *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  size_t offset = 0;
  HRESULT hr = Offset(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  if (psa->vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(pv));
  return CopyElement(psa->vt, psa->cbElements, ElementAt(psa, offset), pv);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  // Only pointer elements may be put as null (a null BSTR or interface).
  if (!pv && psa->vt != VT_BSTR && psa->vt != VT_UNKNOWN && psa->vt != VT_DISPATCH) return E_INVALIDARG;
  size_t offset = 0;
  HRESULT hr = Offset(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  void* slot = ElementAt(psa, offset);
  // Pointer elements arrive as the pointer itself; the copy is made before the old value goes,
  // so putting an element's own value back is safe.
  const void* from = pv;
  if (psa->vt == VT_BSTR || psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) from = &pv;
  alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
  hr = CopyElement(psa->vt, psa->cbElements, from, fresh);
  if (FAILED(hr)) return hr;
  if (psa->vt == VT_VARIANT) {
    // An element holding a locked array cannot be replaced without pulling it from its user.
    hr = VariantClear(static_cast<VARIANT*>(slot));
    if (FAILED(hr)) {
      VariantClear(reinterpret_cast<VARIANT*>(fresh));
      return hr;
    }
  } else {
    ReleaseElement(psa->vt, slot);
  }
  std::memcpy(slot, fresh, psa->cbElements);
  return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  size_t offset = 0;
  HRESULT hr = Offset(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  *ppvData = ElementAt(psa, offset);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  size_t n = 0;
  SAFEARRAY* copy = CreateUninitialised(psa->vt, psa->cDims, psa->rgsabound, &n);
  if (!copy) return E_OUTOFMEMORY;
  for (size_t i = 0; i < n; ++i) {
    HRESULT hr = CopyElement(psa->vt, psa->cbElements, ElementAt(psa, i), ElementAt(copy, i));
    if (FAILED(hr)) {
      // The failed slot and the ones after it hold nothing owned; the ones before it are freed
      // with the copy.
      std::memset(ElementAt(copy, i), 0, (n - i) * copy->cbElements);
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

ULONG SafeArrayElementCount(SAFEARRAY* psa) {
  if (!psa) return 0;
  size_t n = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) n *= psa->rgsabound[d].cElements;
  return static_cast<ULONG>(n);
}
