// Value lists: tables of malformed values with the error each must give, the typed reads, the
// elements of variant arrays (which have a path of their own), and the nesting limit.
#include <gtest/gtest.h>

#include <functional>

#include "platform/automation/dispatch.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/testing/no_objects.h"
#include "platform/rpc/testing/variant_text.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {
namespace {

// The tests decode hand-built byte lists, or lists made by ValueWriter, with ValueReader and
// compare the HRESULTs and the decoded values. A list starts with a 16-bit count, and each value
// follows as a 16-bit type tag and its data, low byte first. Errors can surface at a single read
// or at Finish, so the tests check both. VariantArrayOf, Bits and String build the inputs, and
// WriteAndRead sends one through a writer and a reader. Whoever holds the outermost VARIANT clears
// it once, which frees everything nested in it.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

struct BadValueRow {
  const char* name;
  std::vector<uint8_t> list;  // a value list
  HRESULT expected;
};

TEST(ValueCodecTest, MalformedValuesGiveAnErrorNeverACrash) {
  std::vector<uint8_t> deep;
  // 40 nested one-element arrays of variants.
  for (int i = 0; i < 40; ++i) {
    // In order: tag 0x200C (VT_ARRAY with VT_VARIANT), one dimension, element count 1, lower bound
    // 0. The single element is whatever is appended next, so each level wraps the following one.
    std::vector<uint8_t> level = Bytes({0x0C, 0x20, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  // The innermost value, a VT_I4 of 1, makes the list complete, so depth is the only thing wrong
  // with it.
  deep.insert(deep.end(), {3, 0, 1, 0, 0, 0});
  std::vector<uint8_t> deepList = Bytes({1, 0});
  deepList.insert(deepList.end(), deep.begin() + 0, deep.end());
  // Each row breaks one rule. {1, 1} is a count of 257. Tag bytes 3, 0x40 are VT_I4 with the
  // VT_BYREF bit. Two dimensions of 0x1000 elements make 16777216. A lower bound of 0x7FFFFFFF
  // with 2 elements would end at 2147483648, which a 32-bit signed bound cannot hold.
  const BadValueRow rows[] = {
      {"count over 256", Bytes({1, 1}), RPC_E_INVALID_DATA},
      {"count beyond the values", Bytes({2, 0, 3, 0, 1, 0, 0, 0}), RPC_E_INVALID_DATA},
      {"decimal", Bytes({1, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DISP_E_BADVARTYPE},
      {"byref tag", Bytes({1, 0, 3, 0x40, 0, 0, 0, 0}), DISP_E_BADVARTYPE},
      {"unknown tag", Bytes({1, 0, 99, 0}), DISP_E_BADVARTYPE},
      {"variant holding a variant", Bytes({1, 0, 12, 0, 12, 0, 3, 0, 1, 0, 0, 0}), DISP_E_BADVARTYPE},
      {"nine dimensions", Bytes({1, 0, 3, 0x20, 9, 0}), RPC_E_INVALID_DATA},
      {"elements beyond the frame", Bytes({1, 0, 3, 0x20, 1, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}), RPC_E_INVALID_DATA},
      {"element count over the limit", Bytes({1, 0, 17, 0x20, 2, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}),
       RPC_E_INVALID_DATA},
      {"upper bound overflows", Bytes({1, 0, 17, 0x20, 1, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2}), RPC_E_INVALID_DATA},
      {"string beyond the frame", Bytes({1, 0, 8, 0, 5, 0, 0, 0, 'a', 0}), RPC_E_INVALID_DATA},
      {"nesting over 32 levels", deepList, RPC_E_INVALID_DATA},
      {"array of decimals", Bytes({1, 0, 14, 0x20, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), DISP_E_BADVARTYPE},
  };
  testing::NoObjects context;
  for (const BadValueRow& row : rows) {
    WireReader r(row.list);
    ValueReader values(&r, &context);
    VARIANT v;
    HRESULT hr = values.Variant(&v);
    // A list can hold a good first value and still be bad: with a count of 2 and one value, the
    // fault may show only in Finish. The VARIANT starts uninitialised, so it is cleared only after
    // a successful read.
    if (SUCCEEDED(hr)) {
      VariantClear(&v);
      hr = values.Finish();
    }
    EXPECT_EQ(hr, row.expected) << row.name << ": " << HResultHex(hr);
    values.DiscardRest();
  }
}

TEST(ValueCodecTest, TypedReadsRefuseOtherTagsAndKeepTheListReadable) {
  testing::NoObjects context;
  WireWriter w;
  ValueWriter out(&w, &context);
  out.Bstr(nullptr);
  out.I4(7);
  ASSERT_EQ(out.Finish(), S_OK);
  WireReader r(w.bytes());
  ValueReader in(&r, &context);
  int32_t i = 0;
  // The refused read must still step over the whole string. If it stayed in place, the next I4
  // would meet the BSTR again instead of the 7.
  EXPECT_EQ(in.I4(&i), DISP_E_TYPEMISMATCH);  // the first value is a BSTR
  EXPECT_EQ(in.I4(&i), S_OK);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(in.Finish(), S_OK);
}

TEST(ValueCodecTest, NullAndEmptyStringsStayApart) {
  testing::NoObjects context;
  WireWriter w;
  ValueWriter out(&w, &context);
  BSTR empty = SysAllocStringLen(u"", 0);
  out.Bstr(nullptr);
  out.Bstr(empty);
  ASSERT_EQ(out.Finish(), S_OK);
  SysFreeString(empty);
  WireReader r(w.bytes());
  ValueReader in(&r, &context);
  // The two start values are the opposite of what is expected, so a read that returns S_OK without
  // storing anything fails the test.
  BSTR a = reinterpret_cast<BSTR>(1), b = nullptr;
  ASSERT_EQ(in.Bstr(&a), S_OK);
  ASSERT_EQ(in.Bstr(&b), S_OK);
  EXPECT_EQ(a, nullptr);
  // SysStringLen gives 0 for a null BSTR as well, so the length alone could not tell the two cases
  // apart.
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
}

// A variant array holding the given elements (taken over), bounds from 0.
VARIANT VariantArrayOf(std::vector<VARIANT> items) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  // The structs are copied bit by bit, so strings and inner arrays now belong to the new array.
  // Callers must not clear the items themselves.
  for (size_t i = 0; i < items.size(); ++i) static_cast<VARIANT*>(v.parray->pvData)[i] = items[i];
  return v;
}

// Sets the whole 8-byte union, and narrower types then use its low bytes: -30000 as VT_I2 is read
// from 0x8AD0. Floating types therefore need their bit pattern, such as 0x3FC00000 for 1.5.
VARIANT Bits(VARTYPE vt, int64_t bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}

// Null text gives a VT_BSTR with a null pointer, while u"" allocates a string of length 0. The
// caller owns the result.
VARIANT String(const char16_t* text) {
  VARIANT v = Bits(VT_BSTR, 0);
  v.bstrVal = text ? SysAllocString(text) : nullptr;
  return v;
}

struct RoundTrip {
  HRESULT written;
  // The error of the value read or, if that succeeded, the result of Finish.
  HRESULT read;
  std::string text;  // of the value read
};

// When a write function is given, value is not sent by this helper; the function decides what goes
// out. Reading is tried even after a failed write, so the read result counts only when written is
// S_OK.
RoundTrip WriteAndRead(const VARIANT& value, std::function<void(ValueWriter&)> write = nullptr) {
  testing::NoObjects context;
  WireWriter w;
  ValueWriter out(&w, &context);
  if (write)
    write(out);
  else
    out.Variant(value);
  RoundTrip result{out.Finish(), E_FAIL, ""};
  WireReader r(w.bytes());
  ValueReader in(&r, &context);
  VARIANT got;
  result.read = in.Variant(&got);
  if (SUCCEEDED(result.read)) {
    result.text = testing::VariantText(got);
    VariantClear(&got);
    result.read = in.Finish();
  }
  return result;
}

TEST(ValueCodecTest, VariantArrayElementsOfEveryKindCrossUnchanged) {
  struct Row {
    const char* name;
    VARIANT element;
    const char* expected;  // the element as it arrives; null: as it was sent
  } rows[] = {
      {"empty", Bits(VT_EMPTY, 0), nullptr},
      {"null", Bits(VT_NULL, 0), nullptr},
      {"i1", Bits(VT_I1, -5), nullptr},
      {"ui1", Bits(VT_UI1, 250), nullptr},
      {"i2", Bits(VT_I2, -30000), nullptr},
      {"ui2", Bits(VT_UI2, 60000), nullptr},
      {"i4", Bits(VT_I4, -123456), nullptr},
      {"ui4", Bits(VT_UI4, 4000000000), nullptr},
      {"int", Bits(VT_INT, -7), nullptr},
      {"uint", Bits(VT_UINT, 7), nullptr},
      {"error", Bits(VT_ERROR, DISP_E_PARAMNOTFOUND), nullptr},
      {"r4", Bits(VT_R4, 0x3FC00000), nullptr},
      {"r8", Bits(VT_R8, 0x3FF4000000000000), nullptr},
      {"cy", Bits(VT_CY, 123450000), nullptr},
      {"date", Bits(VT_DATE, 0x40E5000000000000), nullptr},
      {"i8", Bits(VT_I8, -9000000000000), nullptr},
      {"ui8", Bits(VT_UI8, 9000000000000), nullptr},
      {"bool true", Bits(VT_BOOL, VARIANT_TRUE), nullptr},
      {"bool false", Bits(VT_BOOL, VARIANT_FALSE), nullptr},
      {"bool stored as 1", Bits(VT_BOOL, 1), "VT_BOOL -1"},
      {"null string", String(nullptr), nullptr},
      {"empty string", String(u""), nullptr},
      {"string", String(u"Part number 17 \u00e9"), nullptr},
      {"null object", Bits(VT_DISPATCH, 0), nullptr},
      {"row", VariantArrayOf({String(u"P100017"), Bits(VT_R8, 0x4035400000000000), Bits(VT_I4, 17)}), nullptr},
      {"array of strings in a variant", [] {
         VARIANT v = Bits(VT_ARRAY | VT_BSTR, 0);
         // Bounds are 1 to 2, and only the second slot is filled, so this row also covers a lower
         // bound other than 0 and a null string inside a typed array.
         v.parray = SafeArrayCreateVector(VT_BSTR, 1, 2);
         static_cast<BSTR*>(v.parray->pvData)[1] = SysAllocString(u"b");
         return v;
       }(), nullptr},
  };
  for (Row& row : rows) {
    // Between two strings, so an element that is read short or long shows in its neighbours.
    VARIANT value = VariantArrayOf({String(u"before"), row.element, String(u"after")});
    std::string sent = testing::VariantText(row.element);
    RoundTrip got = WriteAndRead(value);
    EXPECT_EQ(got.written, S_OK) << row.name;
    EXPECT_EQ(got.read, S_OK) << row.name << ": " << HResultHex(got.read);
    std::string want = row.expected ? row.expected : sent;
    EXPECT_EQ(got.text, "VT_ARRAY|VT_VARIANT [0..2] {VT_BSTR \"before\", " + want + ", VT_BSTR \"after\"}")
        << row.name;
    // This also frees what row.element points to, since the array took it over. The element must
    // not be used or cleared afterwards.
    VariantClear(&value);
  }
}

TEST(ValueCodecTest, WriterAndReaderCountNestingAlike) {
  // Arrays of one variant each, nested `arrays` deep around an integer, sent the four ways a
  // value can travel. Whatever the writer accepts the reader must accept too.
  auto nested = [](int arrays) {
    VARIANT v = Bits(VT_I4, 7);
    // Each pass hands the previous value to a new outer array, so clearing the outermost one frees
    // the whole chain.
    for (int i = 0; i < arrays; ++i) v = VariantArrayOf({v});
    return v;
  };
  const struct Way {
    const char* name;
    // Counted in arrays; a VARIANT parameter accepts one fewer than the other ways.
    int deepestAccepted;
    std::function<void(ValueWriter&, const VARIANT&)> write;
  } ways[] = {
      {"a value", 16, [](ValueWriter& w, const VARIANT& v) { w.Variant(v); }},
      {"a VARIANT parameter", 15, [](ValueWriter& w, const VARIANT& v) { w.VariantParam(v); }},
      {"a typed array", 16, [](ValueWriter& w, const VARIANT& v) { w.Array(v.parray, VT_VARIANT); }},
      {"plain variants", 16,
       [](ValueWriter& w, const VARIANT& v) {
         w.VariantArray(static_cast<const VARIANT*>(v.parray->pvData), SafeArrayElementCount(v.parray));
       }},
  };
  for (const Way& way : ways) {
    // Tries one below the limit, the limit and one above, for example 15, 16 and 17. The count
    // never reaches 0, where the value would be a plain integer without the parray that two of the
    // ways use.
    for (int arrays = way.deepestAccepted - 1; arrays <= way.deepestAccepted + 1; ++arrays) {
      VARIANT value = nested(arrays);
      RoundTrip got = WriteAndRead(value, [&](ValueWriter& w) { way.write(w, value); });
      const bool accepted = arrays <= way.deepestAccepted;
      // Too deep a value must be refused on the writing side, with the error still reported by
      // Finish.
      EXPECT_EQ(got.written, accepted ? S_OK : DISP_E_BADVARTYPE) << way.name << ", " << arrays << " arrays";
      if (accepted) {
        EXPECT_EQ(got.read, S_OK) << way.name << ", " << arrays << " arrays: " << HResultHex(got.read);
      }
      VariantClear(&value);
    }
  }
}

TEST(ValueCodecTest, ResultsTakenOverAreFreedWithTheWriter) {
  testing::NoObjects context;
  WireWriter w;
  {
    ValueWriter out(&w, &context);
    VARIANT rows = VariantArrayOf({VariantArrayOf({String(u"P1"), Bits(VT_I4, 1)})});
    out.Variant(rows);
    // Success moves ownership to the writer and leaves rows empty, so the test does not clear it.
    // It is called only after the value has been written.
    ASSERT_TRUE(out.FreeAfterSending(&rows));
    EXPECT_EQ(rows.vt, VT_EMPTY);
    ASSERT_EQ(out.Finish(), S_OK);
  }  // freed here; the sanitizer build checks it is freed once and not leaked
  ValueWriter out(&w, &context);
  // Even a null object counts as an object reference here, and that makes the writer refuse the
  // hand-over below.
  out.Object(nullptr, IID_IDispatch, VT_DISPATCH);
  VARIANT text = String(u"kept");
  EXPECT_FALSE(out.FreeAfterSending(&text));  // an object reference went before it
  // A refusal leaves the string with the caller, who still has to clear it.
  EXPECT_EQ(text.vt, VT_BSTR);
  VariantClear(&text);
}

}  // namespace
}  // namespace rpc
