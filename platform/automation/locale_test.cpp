/*
 * Checks that LocaleNumberFormat follows the environment for the user, system and neutral
 * identifiers and gives the invariant format for others. The function keeps its last answer per
 * thread, so the cases that change variables between calls also show that a changed locale name
 * replaces it.
 */
#include "platform/automation/locale.h"

#include <gtest/gtest.h>

#include "platform/automation/testing/locale_test_support.h"

// glibc keeps the search list it builds from LOCPATH in newlocale and setlocale and never frees
// it; the leak checker of the sanitizer build is told to ignore exactly that allocation.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

TEST(LocaleNumberFormat, DecimalCommaLocale) {
  ScopedLocale locale("de_DE.UTF-8");
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  NumberFormat f = LocaleNumberFormat(LOCALE_USER_DEFAULT);
  EXPECT_EQ(f.decimalSeparator, ",");
  EXPECT_EQ(f.thousandsSeparator, ".");
  EXPECT_EQ(LocaleNumberFormat(LOCALE_SYSTEM_DEFAULT).decimalSeparator, ",");
  EXPECT_EQ(LocaleNumberFormat(0).decimalSeparator, ",");
}

TEST(LocaleNumberFormat, OtherIdentifiersAreInvariant) {
  ScopedLocale locale("de_DE.UTF-8");
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  EXPECT_EQ(LocaleNumberFormat(LOCALE_INVARIANT).decimalSeparator, ".");
  // The decimal comma locale is in force, so a point here shows that the environment was not
  // consulted for this identifier.
  EXPECT_EQ(LocaleNumberFormat(0x0407).decimalSeparator, ".");
}

TEST(LocaleNumberFormat, ReadOnEveryCall) {
  {
    ScopedLocale locale("de_DE.UTF-8");
    ASSERT_TRUE(locale.ok()) << kLocaleMissing;
    EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ",");
  }
  ScopedLocale c("C");
  // The German answer is still cached from the block above; the new name must not match its key.
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ".");
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).thousandsSeparator, "");
}

TEST(LocaleNumberFormat, LcAllThenLcNumericThenLang) {
  ScopedLocale base("C");  // provides LOCPATH; LC_ALL is replaced below
  unsetenv("LC_ALL");
  setenv("LC_NUMERIC", "de_DE.UTF-8", 1);
  setenv("LANG", "C", 1);
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ",");
  // With LC_ALL and LC_NUMERIC both unset, LANG decides.
  unsetenv("LC_NUMERIC");
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ".");
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ",");
  // LANG still names the German locale, so the point can come only from LC_ALL.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ".");
  unsetenv("LANG");
}

TEST(LocaleNumberFormat, UnknownLocaleFallsBackToC) {
  ScopedLocale locale("xx_NOWHERE.UTF-8");
  EXPECT_FALSE(locale.ok());
  // The name matches no installed locale, so the defaults of NumberFormat remain.
  EXPECT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ".");
}

}  // namespace
