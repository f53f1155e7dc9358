/*
 * Exercises the SAFEARRAY functions through their public calls: creation with chosen bounds,
 * element put and get, direct access to the data, locking, copying and destruction. Each test
 * creates its own arrays and destroys them, so no state passes between tests. Ownership is checked
 * from two sides: TestDispatch counts references, while strings and nested arrays rely on the
 * sanitizer build to report a leak or a double free. Some tests go through SafeArrayPutElement,
 * which copies what it is given; the later ones write straight into pvData, which hands ownership
 * to the array.
 */
#include "platform/automation/safe_array.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/automation/testing/dispatch_test_support.h"

namespace {

// One vector to create and the upper bound it must report. The upper bound is low + count - 1, so
// a vector of no elements has an upper bound one below its lower one: low 5 with count 0 gives 4.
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
    // 99 is no bound of any row, so a call that returns S_OK without writing its result is caught.
    LONG lo = 99, hi = 99;
    EXPECT_EQ(SafeArrayGetDim(psa), 1u) << r.name;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK) << r.name;
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK) << r.name;
    EXPECT_EQ(lo, r.low) << r.name;
    EXPECT_EQ(hi, r.high) << r.name;
    EXPECT_EQ(SafeArrayElementCount(psa), r.count) << r.name;
    // Dimensions are numbered from 1, so for a vector both 2 and 0 are refused. These calls come
    // after the comparisons because they reuse lo and hi.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), DISP_E_BADINDEX) << r.name;
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &hi), DISP_E_BADINDEX) << r.name;
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK) << r.name;
  }
}

TEST(SafeArray, IndexesOutsideTheBoundsAreRefused) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 1, 3);
  int32_t value = 5;
  // 0 and 4 lie just outside 1 to 3. The two extremes catch a range check that subtracts the lower
  // bound in 32 bits: the smallest LONG minus 1 would wrap round to the largest.
  for (LONG i : {0, 4, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()}) {
    EXPECT_EQ(SafeArrayPutElement(psa, &i, &value), DISP_E_BADINDEX) << "index " << i;
    EXPECT_EQ(SafeArrayGetElement(psa, &i, &value), DISP_E_BADINDEX) << "index " << i;
  }
  SafeArrayDestroy(psa);

  // With bounds 0 to -1 even the lower bound itself is not a valid index.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  LONG zero = 0;
  EXPECT_EQ(SafeArrayGetElement(empty, &zero, &value), DISP_E_BADINDEX);
  SafeArrayDestroy(empty);
}

TEST(SafeArray, UnrepresentableBoundsAndTypesAreRefused) {
  // The upper bound would be the largest LONG plus 1, which a LONG cannot hold.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::max(), 2), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::min(), 0), nullptr);  // high bound
  // VT_EMPTY and VT_NULL carry no value to store, and VT_ARRAY is a flag on a variant's type, not
  // an element type; arrays nest by way of VT_VARIANT elements instead.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_ARRAY | VT_I4, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, nullptr), nullptr);
  // Each count fits a ULONG, but 2^31 times 2^31 is 2^62 elements, and times the size of a VARIANT
  // that passes 2^64. A size computed without an overflow check would wrap to a small number and
  // the creation would seem to succeed.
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
    // The array must remember the exact type and not just the size: VT_I4, VT_INT and VT_ERROR all
    // take 4 bytes but have to come back as themselves.
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, r.vt);
    // A bit pattern that fills the element exactly, so a wrong size shows.
    const uint64_t pattern = 0x0102030405060708ull;
    // The middle element of 1 to 3, so that there is a neighbour after it to inspect.
    LONG i = 2;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &pattern), S_OK) << VarTypeName(r.vt);
    // Starts at zero because a get writes just the element's own bytes; the rest of out must stay
    // zero for the comparison below.
    uint64_t out = 0;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK) << VarTypeName(r.vt);
    // Keeps the low bytes that a little-endian machine stores first: for size 2 the mask is 0xFFFF
    // and the expected value 0x0708. Size 8 is a case of its own because shifting a 64-bit value
    // by 64 is undefined.
    const uint64_t mask = r.size == 8 ? ~0ull : (1ull << (8 * r.size)) - 1;
    EXPECT_EQ(out, pattern & mask) << VarTypeName(r.vt);
    LONG neighbour = 3;
    // Starts at a value other than zero, so the zero expected below has to come from the array.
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
  // Changing the caller's string after the put shows that the array holds a copy: the get below
  // must still see the old text.
  mine[0] = u'X';
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(BstrView(out), u"P-1");
  EXPECT_NE(out, mine);
  // A get gives the caller a string of its own, which the caller frees; the array's element is not
  // affected.
  SysFreeString(out);
  // Replacing frees the old element (the sanitizer build checks), and a null BSTR is empty.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, nullptr), S_OK);
  // out still holds the address freed above, so the get has to overwrite it with null for the next
  // check to pass.
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  // The put did not take ownership of mine, so it is still the test's to free.
  SysFreeString(mine);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, InterfaceElementsHoldReferences) {
  TestDispatch object;
  {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_DISPATCH, 1, 1);
    LONG i = 1;
    // An interface pointer is passed as itself, like a BSTR, and not by its address. The count
    // goes from the test's own 1 to 2 here, to 3 with the get, back to 2 with the Release, and to
    // 3 again when the array is copied.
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
  // Destroying both arrays has to release one reference each, which leaves the one the test object
  // started with.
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
    // The put copied the string into the array, so the caller's variant still owns its own and
    // must be cleared on every pass.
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
  // Direct access counts from 0 whatever the bounds are, so data[1] is the element with index 2 in
  // an array from 1 to 3. That is the index read back from the original below.
  data[1].bstrVal[0] = u'X';  // changing the copy in place
  SafeArrayUnaccessData(copy);
  LONG two = 2;
  VARIANT v;
  ASSERT_EQ(SafeArrayGetElement(psa, &two, &v), S_OK);
  EXPECT_EQ(BstrView(v.bstrVal), u"orig");
  VariantClear(&v);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);

  // Starts as a non-null marker that is never dereferenced, so the test sees whether copying a
  // null array really writes null to the result.
  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, CopyOfAnEmptyArrayKeepsItsBounds) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // An array without elements must still be copied as an array: bounds 0 to -1, not a null result.
  // The 9s show up if a bound is not written.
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
  // Frees the test's own inner array. The outer array must have made a copy at the put, or the get
  // below would read freed memory.
  VariantClear(&inner);
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(outer, &zero, &got), S_OK);
  ASSERT_EQ(got.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(SafeArrayElementCount(got.parray), 5u);
  // The variant from the get owns yet another copy, separate from the one that the outer array
  // frees.
  VariantClear(&got);
  SafeArrayDestroy(outer);  // frees the inner array too (the sanitizer build checks)
}

TEST(SafeArray, MultipleDimensionsWithDimensionOneFastest) {
  // Each bound is written as element count first, then lower bound.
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
      // Encodes both indexes in the value, so a misplaced element can be traced: 19 is i = 2, j =
      // -1.
      int32_t v = i * 10 + j;
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
    }
  int32_t* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  // The position in memory is (i - 1) + 2 * (j + 1). Index (1, 0) lands at 2 and holds 10; index
  // (2, 1) lands at 5 and holds 21.
  const int32_t expected[6] = {9, 19, 10, 20, 11, 21};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(data[k], expected[k]) << "element " << k;
  SafeArrayUnaccessData(psa);
  // The first index is valid and the second is one too high. Each dimension needs its own check:
  // here the position would be 6, just past the last element.
  LONG bad[2] = {1, 2};
  int32_t v;
  EXPECT_EQ(SafeArrayGetElement(psa, bad, &v), DISP_E_BADINDEX);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, LockedArrayIsNotDestroyed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  // SafeArrayAccessData and SafeArrayLock add to the same lock count, now 2. The array can be
  // destroyed once both are undone, and a refused destroy must leave it usable.
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // The count is already 0. An extra unlock must be refused without changing it, or the destroy
  // below would find the array locked.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, ElementsFollowTheDescriptorInItsBlock) {
  struct Row {
    const char* name;
    VARTYPE vt;
    std::vector<SAFEARRAYBOUND> bounds;
  } rows[] = {
      {"three bytes", VT_I1, {{3, 0}}},
      {"five variants (a row)", VT_VARIANT, {{5, 0}}},
      {"doubles in two dimensions", VT_R8, {{2, 1}, {3, -1}}},
      {"strings in eight dimensions", VT_BSTR, {{1, 0}, {2, 0}, {1, 0}, {2, 0}, {1, 0}, {2, 0}, {1, 0}, {2, 0}}},
  };
  for (const Row& r : rows) {
    SAFEARRAY* psa = SafeArrayCreate(r.vt, static_cast<UINT>(r.bounds.size()), r.bounds.data());
    ASSERT_NE(psa, nullptr) << r.name;
    // SAFEARRAY already contains the bound of one dimension, so just the others add to its size:
    // eight dimensions add seven bounds.
    const size_t descriptor = sizeof(SAFEARRAY) + (r.bounds.size() - 1) * sizeof(SAFEARRAYBOUND);
    const ptrdiff_t offset = static_cast<char*>(psa->pvData) - reinterpret_cast<char*>(psa);
    // Elements start at the next multiple of 16 after the descriptor. A descriptor of 40 bytes,
    // for instance, would put them at 48, since 40 + 15 = 55 rounds down to 48.
    EXPECT_EQ(offset, static_cast<ptrdiff_t>((descriptor + 15) & ~size_t{15})) << r.name;
    // A rounded offset aligns the elements only if the block itself is aligned, so the address is
    // checked as well.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(psa->pvData) % 16, 0u) << r.name;
    // Every element is there and zeroed (the sanitizer build checks the block's size).
    const size_t bytes = SafeArrayElementCount(psa) * SafeArrayGetElemsize(psa);
    const auto* data = static_cast<const unsigned char*>(psa->pvData);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(data[i], 0) << r.name << " byte " << i;
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK) << r.name;
  }
  SAFEARRAY* empty = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  // An array of no elements has no data pointer at all, so code that uses pvData must look at the
  // element count first.
  EXPECT_EQ(empty->pvData, nullptr);
  SafeArrayDestroy(empty);
}

// A one-element variant array that owns v.
SAFEARRAY* HoldingOne(const VARIANT& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  // A plain structure assignment, not a put: the string, array or reference in v moves to the
  // array, which frees it when destroyed. The caller must not clear v afterwards.
  static_cast<VARIANT*>(psa->pvData)[0] = v;
  return psa;
}

VARIANT Holding(VARTYPE vt, int64_t bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  // Writes all eight bytes of the value, so a narrow type finds its value in the low bytes on a
  // little-endian machine: -5 as VT_I1 reads the byte 0xFB. For pointer types the callers pass 0
  // and then set the pointer.
  v.llVal = bits;
  return v;
}

TEST(SafeArray, CopyOfVariantElementsOfEveryKind) {
  TestDispatch object;
  int32_t target = 7;
  VARIANT nested = Holding(VT_ARRAY | VT_VARIANT, 0);
  nested.parray = HoldingOne(Holding(VT_I4, 5));
  VARIANT strings = Holding(VT_ARRAY | VT_BSTR, 0);
  strings.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  static_cast<BSTR*>(strings.parray->pvData)[0] = SysAllocString(u"inner");
  VARIANT text = Holding(VT_BSTR, 0);
  text.bstrVal = SysAllocString(u"P-100");
  VARIANT empty = Holding(VT_BSTR, 0);
  empty.bstrVal = SysAllocString(u"");
  VARIANT dispatch = Holding(VT_DISPATCH, 0);
  dispatch.pdispVal = &object;
  // The pointer was stored by hand, so the reference that the variant will release has to be taken
  // by hand too. This brings the count to 2.
  object.AddRef();
  VARIANT byref = Holding(VT_BYREF | VT_I4, 0);
  // A by-reference variant does not own what it points to, so a local variable will do, and its
  // copy must hold the same address.
  byref.plVal = &target;
  const struct Row {
    const char* name;
    VARIANT value;
  } rows[] = {
      {"empty", Holding(VT_EMPTY, 0)},     {"null", Holding(VT_NULL, 0)},
      {"i1", Holding(VT_I1, -5)},          {"ui1", Holding(VT_UI1, 250)},
      {"i2", Holding(VT_I2, -300)},        {"ui2", Holding(VT_UI2, 60000)},
      {"bool", Holding(VT_BOOL, VARIANT_TRUE)}, {"i4", Holding(VT_I4, -123456)},
      {"ui4", Holding(VT_UI4, 4000000000)}, {"int", Holding(VT_INT, -7)},
      {"uint", Holding(VT_UINT, 7)},       {"error", Holding(VT_ERROR, DISP_E_PARAMNOTFOUND)},
      {"r4 bits", Holding(VT_R4, 0x3F800000)}, {"r8 bits", Holding(VT_R8, 0x3FF8000000000000)},
      {"cy", Holding(VT_CY, 123450000)},   {"date bits", Holding(VT_DATE, 0x40E0000000000000)},
      {"i8", Holding(VT_I8, -9000000000000)}, {"ui8", Holding(VT_UI8, 9000000000000)},
      {"null string", Holding(VT_BSTR, 0)}, {"string", text},
      {"empty string", empty},             {"array of variants", nested},
      {"array of strings", strings},       {"interface", dispatch},
      {"reference", byref},
  };
  for (const Row& r : rows) {
    // The array takes over what the row's variant owns, so each row can be used once; after the
    // destroy below its pointers are no longer valid.
    SAFEARRAY* psa = HoldingOne(r.value);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK) << r.name;
    const VARIANT& from = static_cast<VARIANT*>(psa->pvData)[0];
    const VARIANT& to = static_cast<VARIANT*>(copy->pvData)[0];
    EXPECT_EQ(to.vt, from.vt) << r.name;
    if (from.vt == VT_BSTR) {
      EXPECT_EQ(BstrView(to.bstrVal), BstrView(from.bstrVal)) << r.name;
      // A null string and an allocated empty one both have no characters, so this separate check
      // makes sure that a copy does not turn one into the other.
      EXPECT_EQ(to.bstrVal == nullptr, from.bstrVal == nullptr) << r.name;
      if (from.bstrVal) {
        EXPECT_NE(to.bstrVal, from.bstrVal) << r.name;
      }
    } else if (from.vt & VT_ARRAY) {
      // A nested array must be a new one. If both variants shared it, the two destroys below would
      // free it twice.
      EXPECT_NE(to.parray, from.parray) << r.name;
      EXPECT_EQ(SafeArrayElementCount(to.parray), 1u) << r.name;
      if (from.vt == (VT_ARRAY | VT_BSTR)) {
        EXPECT_EQ(BstrView(static_cast<BSTR*>(to.parray->pvData)[0]), u"inner") << r.name;
      }
    } else {
      // Compares all eight bytes, also for narrow types. For the interface and by-reference rows
      // it means that the copy holds the same pointer.
      EXPECT_EQ(to.llVal, from.llVal) << r.name;
    }
    if (from.vt == VT_DISPATCH) {
      // One reference each for the test, the original array and the copy.
      EXPECT_EQ(object.refs(), 3u) << r.name;
    }
    SafeArrayDestroy(copy);
    SafeArrayDestroy(psa);
  }
  // Destroying the arrays released what they held (the sanitizer build checks the memory).
  EXPECT_EQ(object.refs(), 1u);
}

TEST(SafeArray, FailedCopyOfVariantsKeepsNothing) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 4);
  auto* items = static_cast<VARIANT*>(psa->pvData);
  items[0] = Holding(VT_BSTR, 0);
  items[0].bstrVal = SysAllocString(u"copied, then freed");
  // The nested array makes the cleanup go a level deeper: the partial copy holds a string and an
  // array by the time element 2 fails.
  items[1] = Holding(VT_ARRAY | VT_VARIANT, 0);
  items[1].parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  items[2] = Holding(VT_DECIMAL, 0);  // VariantCopy refuses it
  items[3] = Holding(VT_BSTR, 0);
  items[3].bstrVal = SysAllocString(u"never copied");
  // A non-null marker: a failed copy must set the result to null and not leave the caller with a
  // pointer to a half-built array.
  SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(psa, &copy), DISP_E_BADVARTYPE);
  EXPECT_EQ(copy, nullptr);
  SafeArrayDestroy(psa);  // the leak check of the sanitizer build sees anything left
}

TEST(SafeArray, NullArgumentsAreRefused) {
  LONG i = 0;
  int32_t v = 0;
  EXPECT_EQ(SafeArrayGetElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &i), E_INVALIDARG);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  // Destroying null succeeds, so cleanup code need not test for it first. SafeArrayGetDim returns
  // a count and not an HRESULT, so for null it answers 0.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 1);
  // For a number the argument is the address of the value, so null is an error. For a VT_BSTR
  // array the argument is the string itself, and null is a valid value.
  EXPECT_EQ(SafeArrayPutElement(psa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(psa, nullptr, &v), E_INVALIDARG);
  SafeArrayDestroy(psa);
}

}  // namespace
