#include "platform/automation/safe_array.h"

#include <limits>

#include <gtest/gtest.h>

#include "platform/automation/dispatch_test_support.h"

namespace {

struct BoundsRow {
  const char* name;
  LONG low;
  ULONG count;
  LONG high;
};

TEST(SafeArray, KeepsItsBounds) {
  const BoundsRow rows[] = {
      {"1 to 3", 1, 3, 3},
      {"0 to -1 (no elements)", 0, 0, -1},
      {"-5 to -3", -5, 3, -3},
      {"5 to 4 (no elements)", 5, 0, 4},
  };
  for (const auto& r : rows) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, r.low, r.count);
    ASSERT_NE(psa, nullptr) << r.name;
    LONG lo = 99, hi = 99;
    EXPECT_EQ(SafeArrayGetDim(psa), 1u) << r.name;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK) << r.name;
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK) << r.name;
    EXPECT_EQ(lo, r.low) << r.name;
    EXPECT_EQ(hi, r.high) << r.name;
    EXPECT_EQ(SafeArrayElementCount(psa), r.count) << r.name;
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), DISP_E_BADINDEX) << r.name;
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &hi), DISP_E_BADINDEX) << r.name;
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK) << r.name;
  }
}

TEST(SafeArray, IndexesOutsideTheBoundsAreRefused) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 1, 3);
  int32_t value = 5;
  for (LONG i : {0, 4, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()}) {
    EXPECT_EQ(SafeArrayPutElement(psa, &i, &value), DISP_E_BADINDEX) << "index " << i;
    EXPECT_EQ(SafeArrayGetElement(psa, &i, &value), DISP_E_BADINDEX) << "index " << i;
  }
  SafeArrayDestroy(psa);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  LONG zero = 0;
  EXPECT_EQ(SafeArrayGetElement(empty, &zero, &value), DISP_E_BADINDEX);
  SafeArrayDestroy(empty);
}

TEST(SafeArray, UnrepresentableBoundsAndTypesAreRefused) {
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::max(), 2), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::min(), 0), nullptr);  // high bound
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_ARRAY | VT_I4, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, nullptr), nullptr);
  SAFEARRAYBOUND huge[2] = {{0x80000000u, 0}, {0x80000000u, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
}

TEST(SafeArray, ScalarElementsRoundTrip) {
  struct Row {
    VARTYPE vt;
    ULONG size;
  } rows[] = {{VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2},  {VT_UI2, 2}, {VT_BOOL, 2}, {VT_I4, 4},
              {VT_UI4, 4}, {VT_INT, 4}, {VT_UINT, 4}, {VT_R4, 4},  {VT_ERROR, 4}, {VT_I8, 8},
              {VT_UI8, 8}, {VT_R8, 8},  {VT_CY, 8},   {VT_DATE, 8}};
  for (const auto& r : rows) {
    SAFEARRAY* psa = SafeArrayCreateVector(r.vt, 1, 3);
    ASSERT_NE(psa, nullptr) << VarTypeName(r.vt);
    EXPECT_EQ(SafeArrayGetElemsize(psa), r.size) << VarTypeName(r.vt);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, r.vt);
    // A bit pattern that fills the element exactly, so a wrong size shows.
    const uint64_t pattern = 0x0102030405060708ull;
    LONG i = 2;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &pattern), S_OK) << VarTypeName(r.vt);
    uint64_t out = 0;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK) << VarTypeName(r.vt);
    const uint64_t mask = r.size == 8 ? ~0ull : (1ull << (8 * r.size)) - 1;
    EXPECT_EQ(out, pattern & mask) << VarTypeName(r.vt);
    LONG neighbour = 3;
    uint64_t untouched = 1;
    ASSERT_EQ(SafeArrayGetElement(psa, &neighbour, &untouched), S_OK);
    EXPECT_EQ(untouched & mask, 0u) << VarTypeName(r.vt) << ": a put spilled into the next element";
    SafeArrayDestroy(psa);
  }
}

TEST(SafeArray, StringElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BSTR mine = SysAllocString(u"P-1");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, mine), S_OK);  // a BSTR goes in as itself
  mine[0] = u'X';
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(BstrView(out), u"P-1");
  EXPECT_NE(out, mine);
  SysFreeString(out);
  // Replacing frees the old element (the sanitizer build checks), and a null BSTR is empty.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, nullptr), S_OK);
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  SysFreeString(mine);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, InterfaceElementsHoldReferences) {
  TestDispatch object;
  {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_DISPATCH, 1, 1);
    LONG i = 1;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IDispatch*>(&object)), S_OK);
    EXPECT_EQ(object.refs(), 2u);
    IDispatch* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(out, &object);
    EXPECT_EQ(object.refs(), 3u);
    out->Release();
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
    EXPECT_EQ(object.refs(), 3u);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(psa);
  }
  EXPECT_EQ(object.refs(), 1u);
}

TEST(SafeArray, CopyIsDeep) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 1, 3);
  for (LONG i = 1; i <= 3; ++i) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"orig");
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
    VariantClear(&v);
  }
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  LONG lo, hi;
  SafeArrayGetLBound(copy, 1, &lo);
  SafeArrayGetUBound(copy, 1, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);
  VARIANT* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(copy, reinterpret_cast<void**>(&data)), S_OK);
  data[1].bstrVal[0] = u'X';  // changing the copy in place
  SafeArrayUnaccessData(copy);
  LONG two = 2;
  VARIANT v;
  ASSERT_EQ(SafeArrayGetElement(psa, &two, &v), S_OK);
  EXPECT_EQ(BstrView(v.bstrVal), u"orig");
  VariantClear(&v);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);

  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, CopyOfAnEmptyArrayKeepsItsBounds) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  LONG lo = 9, hi = 9;
  SafeArrayGetLBound(copy, 1, &lo);
  SafeArrayGetUBound(copy, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, -1);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, ArraysNestInVariantElements) {
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_ARRAY | VT_I4;
  inner.parray = SafeArrayCreateVector(VT_I4, 0, 5);
  LONG zero = 0;
  ASSERT_EQ(SafeArrayPutElement(outer, &zero, &inner), S_OK);
  VariantClear(&inner);
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(outer, &zero, &got), S_OK);
  ASSERT_EQ(got.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(SafeArrayElementCount(got.parray), 5u);
  VariantClear(&got);
  SafeArrayDestroy(outer);  // frees the inner array too (the sanitizer build checks)
}

TEST(SafeArray, MultipleDimensionsWithDimensionOneFastest) {
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};  // dimension 1: 1..2, dimension 2: -1..1
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayElementCount(psa), 6u);
  LONG hi = 0;
  SafeArrayGetUBound(psa, 2, &hi);
  EXPECT_EQ(hi, 1);
  for (LONG j = -1; j <= 1; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      LONG idx[2] = {i, j};
      int32_t v = i * 10 + j;
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
    }
  int32_t* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  const int32_t expected[6] = {9, 19, 10, 20, 11, 21};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(data[k], expected[k]) << "element " << k;
  SafeArrayUnaccessData(psa);
  LONG bad[2] = {1, 2};
  int32_t v;
  EXPECT_EQ(SafeArrayGetElement(psa, bad, &v), DISP_E_BADINDEX);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, LockedArrayIsNotDestroyed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, NullArgumentsAreRefused) {
  LONG i = 0;
  int32_t v = 0;
  EXPECT_EQ(SafeArrayGetElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &i), E_INVALIDARG);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 1);
  EXPECT_EQ(SafeArrayPutElement(psa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(psa, nullptr, &v), E_INVALIDARG);
  SafeArrayDestroy(psa);
}

}  // namespace
