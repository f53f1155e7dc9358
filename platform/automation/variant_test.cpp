/*
 * Checks who owns what in the VARIANT functions: initialising, copying, copying through a
 * reference and clearing, and the names VarTypeName gives to type words. The copy tests make a
 * value, copy it, then change or clear one side and look at the other, so that a pointer shared by
 * mistake shows up. VARIANT is a plain struct without a destructor, so strings, arrays and
 * interface references are released by explicit VariantClear calls. The tests share no state and
 * can run in any order.
 */
#include "platform/automation/variant.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/automation/safe_array.h"
#include "platform/automation/testing/dispatch_test_support.h"

namespace {

// The returned VARIANT owns the new string. Returning the struct copies only its bits, so there is
// still one string and the caller clears it once.
VARIANT Bstr(std::u16string_view text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = AllocBstr(text);
  return v;
}

TEST(Variant, InitGivesEmpty) {
  VARIANT v;
  // The fill pattern makes sure the zeros checked below come from VariantInit and not from memory
  // that happened to be zero.
  std::memset(&v, 0xAB, sizeof v);
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.llVal, 0);
}

TEST(Variant, CopyDuplicatesTheString) {
  VARIANT a = Bstr(u"P-100");
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  ASSERT_EQ(b.vt, VT_BSTR);
  // Equal pointers would mean one shared string, which the two clears below would free twice.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  b.bstrVal[0] = u'X';  // changing the copy never changes the original
  EXPECT_EQ(BstrView(a.bstrVal), u"P-100");
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);
  EXPECT_EQ(b.vt, VT_EMPTY);
}

TEST(Variant, CopyClearsTheDestinationFirst) {
  VARIANT dest = Bstr(u"old");  // the sanitizer build proves the old string is freed
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_I4;
  src.lVal = 7;
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_I4);
  EXPECT_EQ(dest.lVal, 7);
}

TEST(Variant, CopyOfItselfIsHarmless) {
  VARIANT v = Bstr(u"same");
  // A copy that cleared its destination without checking for this case would free the string
  // before reading it.
  ASSERT_EQ(VariantCopy(&v, &v), S_OK);
  EXPECT_EQ(BstrView(v.bstrVal), u"same");
  VariantClear(&v);
}

TEST(Variant, CopyDeepCopiesArrays) {
  // The lower bound is 1 and the length 2, so the valid indexes are 1 and 2; the test fills only
  // index 1.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  VARIANT element = Bstr(u"inner");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &element), S_OK);
  // The array stored its own copy of the element, so the local string still has to be released
  // here.
  VariantClear(&element);
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_ARRAY | VT_VARIANT;
  // From here on a owns the array: clearing a destroys it with its elements, and no separate
  // SafeArrayDestroy follows.
  a.parray = psa;

  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  ASSERT_NE(b.parray, a.parray);
  VARIANT changed = Bstr(u"changed");
  ASSERT_EQ(SafeArrayPutElement(b.parray, &i, &changed), S_OK);
  VariantClear(&changed);

  VARIANT read;
  ASSERT_EQ(SafeArrayGetElement(a.parray, &i, &read), S_OK);
  EXPECT_EQ(BstrView(read.bstrVal), u"inner");
  VariantClear(&read);
  VariantClear(&a);
  VariantClear(&b);
}

TEST(Variant, CopyAndClearCountInterfaceReferences) {
  TestDispatch object;
  {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_DISPATCH;
    a.pdispVal = &object;
    // Assigning pdispVal counts nothing, so the reference a will release is added by hand. The
    // count goes from 1 to 2 here and to 3 with the copy, and the two clears bring it back to 1.
    object.AddRef();
    VARIANT b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(object.refs(), 3u);
    VariantClear(&a);
    VariantClear(&b);
  }
  EXPECT_EQ(object.refs(), 1u);
}

TEST(Variant, ReferencesAreNotFollowedByCopyButByCopyInd) {
  int32_t target = 41;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;

  VARIANT shallow;
  VariantInit(&shallow);
  ASSERT_EQ(VariantCopy(&shallow, &ref), S_OK);
  EXPECT_EQ(shallow.vt, VT_BYREF | VT_I4);
  EXPECT_EQ(shallow.plVal, &target);

  VARIANT deep;
  VariantInit(&deep);
  ASSERT_EQ(VariantCopyInd(&deep, &ref), S_OK);
  // Changing the target after the copy shows that the value was read during the call: deep keeps
  // 41 while target is 42.
  target = 42;
  EXPECT_EQ(deep.vt, VT_I4);
  EXPECT_EQ(deep.lVal, 41);
}

TEST(Variant, CopyIndDuplicatesAReferencedString) {
  BSTR s = SysAllocString(u"by ref");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &s;
  VARIANT deep;
  VariantInit(&deep);
  ASSERT_EQ(VariantCopyInd(&deep, &ref), S_OK);
  EXPECT_EQ(deep.vt, VT_BSTR);
  EXPECT_NE(deep.bstrVal, s);
  EXPECT_EQ(BstrView(deep.bstrVal), u"by ref");
  VariantClear(&deep);
  VariantClear(&ref);  // a reference owns nothing
  SysFreeString(s);
}

TEST(Variant, NullReferenceIsRefused) {
  VARIANT ref;
  VariantInit(&ref);
  // Only the type is set; the pointer stays null from VariantInit.
  ref.vt = VT_BYREF | VT_R8;
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantCopyInd(&out, &ref), E_POINTER);
  EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST(Variant, BadTypesAreRefusedAndLeftAlone) {
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantCopy(&out, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // The type must survive a refused clear, which shows that the check comes before any reset.
  EXPECT_EQ(bad.vt, 0x7F);
  bad.vt = VT_VARIANT;  // only as an array element or through a reference
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, ClearLeavesALockedArrayInPlace) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreateVector(VT_I4, 0, 1);
  ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  // The variant must keep its array after the refusal. Had it become empty, nothing would be left
  // to clear the array through once it is unlocked.
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
  ASSERT_EQ(SafeArrayUnlock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(VarTypeName, NamesTypesAndFlags) {
  // The last two rows have no full name and print as four hex digits. In 0x8003 the low part alone
  // would be VT_I4 (3), yet the unnamed bit 0x8000 turns the whole word into a number.
  struct Row {
    VARTYPE vt;
    const char* name;
  } rows[] = {
      {VT_EMPTY, "VT_EMPTY"},
      {VT_I4, "VT_I4"},
      {VT_BSTR, "VT_BSTR"},
      {VT_ARRAY | VT_VARIANT, "VT_ARRAY|VT_VARIANT"},
      {VT_BYREF | VT_I4, "VT_BYREF|VT_I4"},
      {VT_BYREF | VT_ARRAY | VT_BSTR, "VT_BYREF|VT_ARRAY|VT_BSTR"},
      {0x0FFF, "0x0FFF"},
      {0x8003, "0x8003"},
  };
  for (const auto& r : rows) EXPECT_EQ(VarTypeName(r.vt), r.name) << "vt " << r.vt;
}

}  // namespace
