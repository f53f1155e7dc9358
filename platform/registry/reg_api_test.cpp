/*
 * Exercises the handle-based registry calls and checks both the return codes and what later calls
 * read back. Longer sequences, where one call depends on the state left by another, are tests of
 * their own; single error codes are rows of a table run by one parameterised test. Each test body
 * declares a TestHome before its first registry call, and the table rows rely on the one in the
 * body that runs them.
 */
#include "platform/registry/reg_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry/testing/registry_test_env.h"

namespace {

// The buffer starts zeroed, so a call that fails without writing still returns an empty string;
// only code tells that apart from an empty value. A value over 255 bytes does not fit beside its
// terminator.
std::string Query(HKEY key, const char* subKey, LONG* code) {
  char buffer[256] = {};
  LONG size = sizeof buffer;
  *code = RegQueryValueA(key, subKey, buffer, &size);
  return buffer;
}

TEST(RegApi, RegistersAClassLikeTheServerDoes) {
  TestHome home;
  HKEY cls = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}", &cls), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueA(cls, nullptr, REG_SZ, "PartServer Object", 0), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueA(cls, "LocalServer32", REG_SZ, "/opt/vantoro/bin/vantoro", 0), ERROR_SUCCESS);
  LONG code;
  // The path is in lower case while the key was created in mixed case, so this passes only if
  // names match without regard to case.
  EXPECT_EQ(Query(HKEY_CLASSES_ROOT, "clsid\\{046cb035-4824-11d3-b83f-0040f67455fe}\\localserver32", &code),
            "/opt/vantoro/bin/vantoro");
  EXPECT_EQ(code, ERROR_SUCCESS);
  EXPECT_EQ(Query(cls, "", &code), "PartServer Object");

  char name[64];
  EXPECT_EQ(RegEnumKeyA(cls, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "LocalServer32");
  EXPECT_EQ(RegEnumKeyA(cls, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);
  // The name needs 14 characters with its terminator, so 5 are too few.
  EXPECT_EQ(RegEnumKeyA(cls, 0, name, 5), ERROR_MORE_DATA);

  // The order matters: the class key is refused while LocalServer32 still exists below it, and the
  // second delete of LocalServer32 finds nothing.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(cls, "LocalServer32"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(cls, "LocalServer32"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(cls), ERROR_SUCCESS);
}

TEST(RegApi, QueryReportsTheSizeAndRefusesSmallBuffers) {
  TestHome home;
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "a", REG_SZ, "12345", 0), ERROR_SUCCESS);
  LONG size = 0;
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "a", nullptr, &size), ERROR_SUCCESS);
  // Five characters plus the terminator.
  EXPECT_EQ(size, 6);
  char small[3] = {'x', 'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "a", small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6);
  // A refused copy must leave the caller's buffer as it was, with no partial text.
  EXPECT_EQ(small[0], 'x');
}

TEST(RegApi, KeyWithoutValueReadsAsEmptyString) {
  TestHome home;
  HKEY key = nullptr;
  // Creating a\b also creates a, which then exists without a value of its own.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "a\\b", &key), ERROR_SUCCESS);
  LONG code;
  EXPECT_EQ(Query(HKEY_CLASSES_ROOT, "a", &code), "");
  EXPECT_EQ(code, ERROR_SUCCESS);
  RegCloseKey(key);
}

// call is a plain function pointer, so the lambdas in the rows cannot capture and must set up all
// they need themselves.
struct CodeRow {
  const char* name;
  LONG (*call)();
  LONG expected;
};

void PrintTo(const CodeRow& row, std::ostream* os) { *os << row.name; }

class RegApiCode : public testing::TestWithParam<CodeRow> {};

TEST_P(RegApiCode, IsTheOriginalPlatformsCode) {
  TestHome home;
  EXPECT_EQ(GetParam().call(), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RegApiCode,
    testing::Values(
        CodeRow{"open_missing_key", [] { HKEY k; return RegOpenKeyA(HKEY_CLASSES_ROOT, "missing", &k); }, ERROR_FILE_NOT_FOUND},
        CodeRow{"query_missing_key", [] { LONG c; Query(HKEY_CLASSES_ROOT, "missing", &c); return c; }, ERROR_FILE_NOT_FOUND},
        CodeRow{"enum_missing_key",
                [] { HKEY k = nullptr; RegCreateKeyA(HKEY_CLASSES_ROOT, "gone", &k); RegDeleteKeyA(HKEY_CLASSES_ROOT, "gone");
                     // The handle outlives its key here: enumeration must report the missing key,
                     // and the handle still has to be closed.
                     char n[8]; LONG c = RegEnumKeyA(k, 0, n, sizeof n); RegCloseKey(k); return c; },
                ERROR_FILE_NOT_FOUND},
        CodeRow{"set_other_type", [] { return RegSetValueA(HKEY_CLASSES_ROOT, "a", 4, "x", 1); }, ERROR_INVALID_PARAMETER},
        CodeRow{"set_null_data", [] { return RegSetValueA(HKEY_CLASSES_ROOT, "a", REG_SZ, nullptr, 0); }, ERROR_INVALID_PARAMETER},
        CodeRow{"set_bad_path", [] { return RegSetValueA(HKEY_CLASSES_ROOT, "a\\\\b", REG_SZ, "x", 1); }, ERROR_INVALID_PARAMETER},
        CodeRow{"null_handle", [] { return RegSetValueA(nullptr, "a", REG_SZ, "x", 1); }, ERROR_INVALID_HANDLE},
        CodeRow{"close_null", [] { return RegCloseKey(nullptr); }, ERROR_INVALID_HANDLE},
        CodeRow{"close_predefined", [] { return RegCloseKey(HKEY_CLASSES_ROOT); }, ERROR_SUCCESS},
        CodeRow{"create_null_result", [] { return RegCreateKeyA(HKEY_CLASSES_ROOT, "a", nullptr); }, ERROR_INVALID_PARAMETER},
        CodeRow{"unwritable_store",
                [] { const char* d = getenv("XDG_DATA_HOME"); WriteFileText(std::string(d) + "/vantoro", "file");
                     // A plain file now stands where the store's directory belongs, so the
                     // directory cannot be made and the write fails.
                     return RegSetValueA(HKEY_CLASSES_ROOT, "a", REG_SZ, "x", 1); },
                ERROR_CANTWRITE},
        CodeRow{"damaged_store",
                [] { const char* d = getenv("XDG_DATA_HOME"); WriteFileText(std::string(d) + "/vantoro/registry.reg", "junk");
                     LONG c; Query(HKEY_CLASSES_ROOT, "a", &c); return c; },
                ERROR_CANTREAD}),
    [](const testing::TestParamInfo<CodeRow>& info) { return std::string(info.param.name); });

}  // namespace
