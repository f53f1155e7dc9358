/*
 * Looks classes up in both directions in a registry that each test sets up in its own TestHome.
 * Seed writes through the store TestHome provides, while the functions under test open the user's
 * registry themselves, so both must reach the same data. A table covers ClsidFromString; single
 * tests cover the reverse lookup, a damaged registry file, and the codes and outputs of the wide
 * calls.
 */
#include "platform/registry/prog_id.h"

#include <gtest/gtest.h>

#include "platform/automation/bstr.h"
#include "platform/registry/testing/registry_test_env.h"

namespace {

const std::string kPartServer = "{046CB035-4824-11D3-B83F-0040F67455FE}";

// Provides one class registered in both directions and several incomplete entries. A failed ASSERT
// returns from this function only, so the calling test records the failure but carries on.
void Seed(const Registry& registry) {
  ASSERT_TRUE(registry.SetValue("Vantoro.PartServer", "PartServer Object").ok());
  ASSERT_TRUE(registry.SetValue("Vantoro.PartServer\\Clsid", kPartServer).ok());
  ASSERT_TRUE(registry.SetValue("CLSID\\" + kPartServer + "\\ProgID", "Vantoro.PartServer").ok());
  ASSERT_TRUE(registry.SetValue("Broken.Clsid\\Clsid", "not a class id").ok());
  // The ProgID key exists but has no Clsid subkey, so the lookup meets a missing key instead of a
  // bad value.
  ASSERT_TRUE(registry.CreateKey("NoClsid.Class").ok());
  // The entry is present but empty, which has to count as no ProgID.
  ASSERT_TRUE(registry.SetValue("CLSID\\{682C7F23-28C9-11D3-B802-0040F67455FE}\\ProgID", "").ok());
}

struct ClsidRow {
  const char* name;
  std::string input;
  HRESULT code;
  std::string clsid;  // registry form, when the call succeeds
};

void PrintTo(const ClsidRow& row, std::ostream* os) { *os << row.name; }

class ClsidFromStringRows : public testing::TestWithParam<ClsidRow> {};

TEST_P(ClsidFromStringRows, FindsTheClass) {
  const ClsidRow& row = GetParam();
  TestHome home;
  Seed(home.Store());
  auto clsid = ClsidFromString(row.input);
  EXPECT_EQ(clsid.code(), row.code) << "input \"" << row.input << "\": expected " << HResultHex(row.code) << ", got "
                                    << HResultHex(clsid.code()) << " " << (clsid ? "" : clsid.error().message);
  // The identifier is compared only on success, since a failed Result holds an error and no value.
  if (clsid) {
    EXPECT_EQ(GuidToString(clsid.value()), row.clsid) << "input \"" << row.input << "\"";
  }
}

// Results are compared after GuidToString, so the lower-case input is expected back with
// upper-case digits. The class in the registry_form row has no ProgID naming it, yet it succeeds
// because the braces form is parsed without a lookup. The path row names a key that Seed did
// create, but its backslash makes it invalid as a ProgID.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClsidFromStringRows,
    testing::Values(
        ClsidRow{"progid", "Vantoro.PartServer", S_OK, kPartServer},
        ClsidRow{"progid_in_other_case", "vantoro.partserver", S_OK, kPartServer},
        ClsidRow{"registry_form", "{682C7F23-28C9-11D3-B802-0040F67455FE}", S_OK, "{682C7F23-28C9-11D3-B802-0040F67455FE}"},
        ClsidRow{"registry_form_lower_case", "{046cb035-4824-11d3-b83f-0040f67455fe}", S_OK, kPartServer},
        ClsidRow{"empty_is_null_class", "", S_OK, "{00000000-0000-0000-0000-000000000000}"},
        ClsidRow{"malformed_registry_form", "{046CB035-4824-11D3}", CO_E_CLASSSTRING, ""},
        ClsidRow{"unknown_progid", "Vantoro.Nothing", CO_E_CLASSSTRING, ""},
        ClsidRow{"progid_without_clsid_entry", "NoClsid.Class", CO_E_CLASSSTRING, ""},
        ClsidRow{"clsid_entry_not_a_guid", "Broken.Clsid", CO_E_CLASSSTRING, ""},
        ClsidRow{"path_instead_of_progid", "CLSID\\" + kPartServer, CO_E_CLASSSTRING, ""},
        ClsidRow{"control_character", "Vantoro.PartServer\n", CO_E_CLASSSTRING, ""}),
    [](const testing::TestParamInfo<ClsidRow>& info) { return std::string(info.param.name); });

TEST(ProgId, FromClsidReadsTheClassKey) {
  TestHome home;
  Seed(home.Store());
  auto progId = ProgIdFromClsid(*GuidFromString(kPartServer));
  ASSERT_TRUE(progId.ok()) << progId.error().message;
  EXPECT_EQ(progId.value(), "Vantoro.PartServer");
  // The first class has an empty ProgID value and the null class has no key at all; both must give
  // the same code.
  EXPECT_EQ(ProgIdFromClsid(*GuidFromString("{682C7F23-28C9-11D3-B802-0040F67455FE}")).code(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(ProgIdFromClsid(GUID_NULL).code(), REGDB_E_CLASSNOTREG);
}

TEST(ProgId, DamagedRegistryIsAReadErrorNotAnUnknownClass) {
  TestHome home;
  // The file exists but cannot be read as a registry. Reporting that as an unknown ProgID would
  // hide the damage from the caller.
  WriteFileText(home.RegistryFile(), "garbage");
  EXPECT_EQ(ClsidFromProgId("Vantoro.PartServer").code(), REGDB_E_READREGDB);
  EXPECT_EQ(ProgIdFromClsid(*GuidFromString(kPartServer)).code(), REGDB_E_READREGDB);
}

TEST(ProgId, WideCallsMatchTheOriginalPlatform) {
  TestHome home;
  Seed(home.Store());
  // Starts from an identifier other than the expected one, so the comparison after the first call
  // proves that the output was written.
  CLSID clsid = *GuidFromString("{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(CLSIDFromProgID(u"Vantoro.PartServer", &clsid), S_OK);
  EXPECT_EQ(GuidToString(clsid), kPartServer);
  EXPECT_EQ(CLSIDFromProgID(u"Vantoro.Nothing", &clsid), CO_E_CLASSSTRING);
  // The failed call must have replaced the identifier left by the successful call before it.
  EXPECT_EQ(clsid, GUID_NULL);
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(u"Vantoro.PartServer", nullptr), E_INVALIDARG);

  EXPECT_EQ(CLSIDFromString(u"{046CB035-4824-11D3-B83F-0040F67455FE}", &clsid), S_OK);
  EXPECT_EQ(GuidToString(clsid), kPartServer);
  EXPECT_EQ(CLSIDFromString(u"Vantoro.PartServer", &clsid), S_OK);
  EXPECT_EQ(CLSIDFromString(u"{bad}", &clsid), CO_E_CLASSSTRING);
  // Null text counts as empty and succeeds here, whereas CLSIDFromProgID refuses it.
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_EQ(clsid, GUID_NULL);

  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(*GuidFromString(kPartServer), &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"Vantoro.PartServer");
  SysFreeString(progId);
  // progId still holds the freed address at this point; the failing call must overwrite it with
  // null, which the next check confirms.
  EXPECT_EQ(ProgIDFromCLSID(GUID_NULL, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(ProgIDFromCLSID(GUID_NULL, nullptr), E_INVALIDARG);
}

}  // namespace
