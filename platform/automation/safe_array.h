// SAFEARRAY: arrays of automation values with any number of dimensions and any bounds.
//
// Bounds are kept in natural order: rgsabound[0] is dimension 1. An array of 0 elements (bounds
// 0 to -1) is valid. Elements of VT_BSTR, VT_VARIANT, VT_UNKNOWN and VT_DISPATCH arrays are owned
// by the array and freed with it. An array made here is one block of memory: pvData points into
// the same block as the descriptor (null when the array has no elements), so it is never freed or
// replaced on its own.
#pragma once

#include "platform/automation/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  VARTYPE vt;  // element type
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];  // cDims entries follow
};

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// nDim counts from 1. DISP_E_BADINDEX for a dimension the array does not have.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// rgIndices holds one index per dimension, dimension 1 first. DISP_E_BADINDEX outside the bounds.
// GetElement copies the element out (a new BSTR, a deep-copied VARIANT, an added reference);
// PutElement copies it in and frees what was there.
// pv points to the element's value, except that PutElement takes a BSTR, IUnknown* or IDispatch*
// element as the pointer itself. GetElement treats *pv as uninitialised and overwrites it.
// Elements are stored with the index of dimension 1 varying fastest.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);
// Deep copy.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Total number of elements over all dimensions.
ULONG SafeArrayElementCount(SAFEARRAY* psa);
