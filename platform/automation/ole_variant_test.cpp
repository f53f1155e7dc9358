/*
 * Checks the variant wrapper from the outside: array bounds and element access, conversions, the
 * error messages, and who owns a value after copying, attaching and detaching. Failure cases run
 * as lambdas through one helper that turns the exception into its message, so they compare as
 * plain strings. Ownership is observed indirectly, by changing one copy and reading the other, or
 * by watching the reference count of a test object.
 */
#include "platform/automation/ole_variant.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/automation/testing/dispatch_test_support.h"
#include "platform/automation/testing/locale_test_support.h"

namespace {

// Runs f and returns the message of the EVariantError it raised ("" when it raised none).
std::string VariantErrorOf(const std::function<void()>& f) {
  // Only EVariantError is caught; another exception, such as std::bad_alloc, passes through and
  // fails the test instead of looking like no error.
  try {
    f();
  } catch (const EVariantError& e) {
    return e.Message();
  }
  return "";
}

TEST(OleVariant, ArrayByBoundsAndIndex) {
  OleVariant a = OleVariant::CreateArray(1, 3, VT_VARIANT);
  EXPECT_EQ(a.Type(), VT_ARRAY | VT_VARIANT);
  EXPECT_TRUE(a.IsArray());
  EXPECT_EQ(a.DimCount(), 1);
  EXPECT_EQ(a.LowBound(), 1);
  EXPECT_EQ(a.HighBound(), 3);
  a.PutElement(1, OleVariant("P-1"));
  a.PutElement(2, OleVariant(12.5));
  a.PutElement(3, OleVariant(7));
  EXPECT_EQ(a.GetElement(1).AsString(), "P-1");
  EXPECT_EQ(a.GetElement(2).Type(), VT_R8);
  EXPECT_EQ(a.GetElement(3).AsInteger(), 7);
}

TEST(OleVariant, EmptyArrayHasBoundsZeroToMinusOne) {
  OleVariant a = OleVariant::CreateArray(0, -1, VT_VARIANT);
  EXPECT_EQ(a.LowBound(), 0);
  EXPECT_EQ(a.HighBound(), -1);
  // With no elements even the low bound is outside: index 0 has distance 0 from it, which is not
  // below a count of 0.
  EXPECT_EQ(VariantErrorOf([&] { a.GetElement(0); }), kVariantIndexOutOfBounds);
}

TEST(OleVariant, TypedArrayConvertsWhatIsPut) {
  OleVariant fields = OleVariant::CreateArray(0, 1, VT_I4);
  fields.PutElement(0, OleVariant("3"));
  fields.PutElement(1, OleVariant(2.5));  // rounds to even
  EXPECT_EQ(fields.GetElement(0).Type(), VT_I4);
  EXPECT_EQ(fields.GetElement(0).AsInteger(), 3);
  EXPECT_EQ(fields.GetElement(1).AsInteger(), 2);
  EXPECT_EQ(VariantErrorOf([&] { fields.PutElement(0, OleVariant("three")); }), kInvalidVariantConversion);

  OleVariant names = OleVariant::CreateArray(0, 0, VT_BSTR);
  names.PutElement(0, OleVariant(25));
  EXPECT_EQ(names.GetElement(0).Type(), VT_BSTR);
  EXPECT_EQ(names.GetElement(0).AsString(), "25");
}

TEST(OleVariant, TheThreeMessages) {
  struct Row {
    const char* name;
    std::function<void()> action;
    const char* message;
  };
  OleVariant text("abc");
  OleVariant arr = OleVariant::CreateArray(1, 3, VT_VARIANT);
  const Row rows[] = {
      {"text to integer", [&] { text.AsInteger(); }, kInvalidVariantConversion},
      {"text to real", [&] { text.AsDouble(); }, kInvalidVariantConversion},
      {"null to integer", [&] { OleVariant::Null().AsInteger(); }, kInvalidVariantConversion},
      {"null to text", [&] { OleVariant::Null().AsString(); }, kInvalidVariantConversion},
      {"array to text", [&] { arr.AsString(); }, kInvalidVariantConversion},
      {"overflow", [&] { OleVariant(1e10).AsInteger(); }, kInvalidVariantConversion},
      {"bad element type", [&] { OleVariant::CreateArray(0, 1, VT_EMPTY); }, kInvalidVariantConversion},
      {"element of text", [&] { text.GetElement(0); }, kVariantNotArray},
      {"put into empty", [&] { OleVariant().PutElement(0, OleVariant(1)); }, kVariantNotArray},
      {"bounds of an integer", [&] { OleVariant(5).LowBound(); }, kVariantNotArray},
      {"dimensions of null", [&] { OleVariant::Null().DimCount(); }, kVariantNotArray},
      {"below the low bound", [&] { arr.GetElement(0); }, kVariantIndexOutOfBounds},
      {"above the high bound", [&] { arr.GetElement(4); }, kVariantIndexOutOfBounds},
      {"put above the high bound", [&] { arr.PutElement(4, OleVariant(1)); }, kVariantIndexOutOfBounds},
      {"second dimension", [&] { arr.HighBound(2); }, kVariantIndexOutOfBounds},
      {"bounds reversed", [&] { OleVariant::CreateArray(3, 1, VT_VARIANT); }, kVariantIndexOutOfBounds},
  };
  // The row name is printed on a mismatch, since the rows share this one line and the message
  // alone would not tell them apart.
  for (const auto& r : rows) EXPECT_EQ(VariantErrorOf(r.action), r.message) << r.name;
}

TEST(OleVariant, CopiesAreDeep) {
  OleVariant a = OleVariant::CreateArray(0, 1, VT_VARIANT);
  a.PutElement(0, OleVariant("orig"));
  OleVariant b = a;
  b.PutElement(0, OleVariant("changed"));
  EXPECT_EQ(a.GetElement(0).AsString(), "orig");
  OleVariant c;
  c = b;
  c.PutElement(1, OleVariant(1));
  // Slot 1 was never written in b, and a new array starts with VT_EMPTY elements, so a value here
  // would mean that c shares b's storage.
  EXPECT_TRUE(b.GetElement(1).IsEmpty());
  OleVariant element = a.GetElement(0);
  element = OleVariant("other");
  EXPECT_EQ(a.GetElement(0).AsString(), "orig");
}

// The inner array is deep-copied when put and again when fetched, so its bounds 5 to 6 must
// survive both copies along with the text.
TEST(OleVariant, NestedArraysAreElements) {
  OleVariant rows = OleVariant::CreateArray(0, 0, VT_VARIANT);
  OleVariant values = OleVariant::CreateArray(5, 6, VT_VARIANT);
  values.PutElement(5, OleVariant(u"wide"));
  rows.PutElement(0, values);
  OleVariant back = rows.GetElement(0);
  EXPECT_EQ(back.LowBound(), 5);
  EXPECT_EQ(back.HighBound(), 6);
  EXPECT_EQ(back.GetElement(5).AsWideString(), u"wide");
}

TEST(OleVariant, ConversionsFollowTheUsersLocale) {
  ScopedLocale locale("de_DE.UTF-8");
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  EXPECT_EQ(OleVariant(12.5).AsString(), "12,5");
  EXPECT_EQ(OleVariant("12,5").AsDouble(), 12.5);
  EXPECT_EQ(OleVariant(25).AsString(), "25");
  // Halves go to the even neighbour: 3.5 becomes 4, while 2.5 in the typed array test becomes 2.
  EXPECT_EQ(OleVariant(3.5).AsInteger(), 4);
  EXPECT_TRUE(OleVariant("True").AsBool());
  EXPECT_EQ(OleVariant().AsInteger(), 0);
  EXPECT_EQ(OleVariant().AsString(), "");
  // True is stored as VARIANT_TRUE, which is -1, and keeps that value as an integer.
  EXPECT_EQ(OleVariant(true).ChangeType(VT_I2).Raw().iVal, -1);
}

TEST(OleVariant, AttachAndDetachMoveOwnership) {
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_BSTR;
  raw.bstrVal = SysAllocString(u"owned");
  OleVariant v = OleVariant::Attach(&raw);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(v.AsWideString(), u"owned");
  VARIANT out = v.Detach();
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_EQ(out.vt, VT_BSTR);
  // After Detach the wrapper no longer frees the text, so the test must.
  VariantClear(&out);
  OleVariant slot(5);
  VARIANT* p = slot.Put();
  EXPECT_EQ(p->vt, VT_EMPTY);
}

TEST(OleVariant, ReferenceIsResolvedOnCopy) {
  int32_t target = 3;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  OleVariant v(ref);
  // Changed after the copy was made: v must still read 3, which shows it took the value and not
  // the address.
  target = 4;
  EXPECT_EQ(v.Type(), VT_I4);
  EXPECT_EQ(v.AsInteger(), 3);
}

TEST(OleVariant, InterfaceReferencesAreReleased) {
  TestDispatch object;
  {
    VARIANT raw;
    VariantInit(&raw);
    raw.vt = VT_DISPATCH;
    raw.pdispVal = &object;
    OleVariant a(raw);
    OleVariant b = a;
    // The object starts with one reference. Filling raw by hand adds none, a makes it 2 and b
    // makes it 3; the array element below makes it 4. When the block ends, a, b and arr each
    // release theirs, while raw has no destructor and releases nothing, so the count returns to 1.
    EXPECT_EQ(object.refs(), 3u);
    OleVariant arr = OleVariant::CreateArray(0, 0, VT_VARIANT);
    arr.PutElement(0, b);
    EXPECT_EQ(object.refs(), 4u);
  }
  EXPECT_EQ(object.refs(), 1u);
}

}  // namespace
