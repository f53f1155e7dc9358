// The store's text without a locale, as a server started by COM, systemd, cron or in a container
// runs: what the clients send arrives in the table unchanged, what the table cannot hold is
// refused with a message instead of being stored as '?':
// nothing is stored in place of what was sent.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>

#include "platform/db/testing/db_test_support.h"
#include "server/store/DataModule.h"
#include "server/store/testing/store_test_support.h"

namespace {

using storetest::AllFields;
using storetest::FieldArray;
using storetest::VariantArray;

OleVariant Wide(const std::u16string& text) { return OleVariant(std::u16string_view(text)); }

std::u16string WideAt(const OleVariant& values, LONG index) { return values.GetElement(index).AsWideString(); }

std::string Attempt(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no error)";
}

struct NoLocale {
  NoLocale() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(var);
    setlocale(LC_ALL, "C");
  }
};

struct TextStore {
  NoLocale noLocale;
  dbtest::TempDir dir;
  std::unique_ptr<TPartDM> dm;
  TextStore() {
    dbtest::RawTable raw;
    raw.columns = dbtest::PartsColumns();
    raw.records = {dbtest::PartsRecord("P1", "Bolt", "1", "1", "1")};
    dbtest::WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
    dm = std::make_unique<TPartDM>(dir.path());
  }
};

const std::u16string kCreme = u"Cr\u00E8me br\u00FBl\u00E9e \u20AC";

TEST(StoreText, TextTheCodePageHoldsArrivesWhateverTheLocale) {
  TextStore s;
  s.dm->AddPart(FieldArray({0, 1}), VariantArray({Wide(u"Cr\u00E8me"), Wide(kCreme)}));
  OleVariant values = s.dm->GetPart(WideToUtf8(u"Cr\u00E8me"), AllFields());
  ASSERT_TRUE(values.IsArray()) << "the part is found under its own number";
  EXPECT_EQ(WideAt(values, 0), u"Cr\u00E8me");
  EXPECT_EQ(WideAt(values, 1), kCreme);
  EXPECT_TRUE(s.dm->ModifyPart("P1", FieldArray({1}), VariantArray({Wide(u"\u00C9crou \u00E0 six pans")})));
  EXPECT_EQ(WideAt(s.dm->GetPart("P1", AllFields()), 1), u"\u00C9crou \u00E0 six pans");
}

TEST(StoreText, TextTheCodePageCannotHoldIsRefused) {
  TextStore s;
  EXPECT_EQ(Attempt([&] { s.dm->AddPart(FieldArray({0, 1}), VariantArray({Wide(u"P2"), Wide(u"\u03A91")})); }),
            "The text '\xCE\xA9" "1' holds characters that code page 1252 cannot store.");
  EXPECT_FALSE(s.dm->GetPart("P2", AllFields()).IsArray()) << "no row was added";
  // ModifyPart raises the same refusal and keeps the row.
  EXPECT_EQ(Attempt([&] { s.dm->ModifyPart("P1", FieldArray({1}), VariantArray({Wide(u"\u03A91")})); }),
            "The text '\xCE\xA9" "1' holds characters that code page 1252 cannot store.");
  EXPECT_EQ(WideAt(s.dm->GetPart("P1", AllFields()), 1), u"Bolt");
}

}  // namespace
