// Value lists: tables of malformed values with the error each must give, and the typed reads.
#include <gtest/gtest.h>

#include <functional>

#include "platform/automation/dispatch.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/messages.h"
#include "platform/rpc/testing/no_objects.h"
#include "platform/rpc/value_codec.h"

namespace rpc {
namespace {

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
    std::vector<uint8_t> level = Bytes({0x0C, 0x20, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  deep.insert(deep.end(), {3, 0, 1, 0, 0, 0});
  std::vector<uint8_t> deepList = Bytes({1, 0});
  deepList.insert(deepList.end(), deep.begin() + 0, deep.end());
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
  BSTR a = reinterpret_cast<BSTR>(1), b = nullptr;
  ASSERT_EQ(in.Bstr(&a), S_OK);
  ASSERT_EQ(in.Bstr(&b), S_OK);
  EXPECT_EQ(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
}

}  // namespace
}  // namespace rpc
