/*
 * Checks registration, removal and lookup of type libraries against a registry private to each
 * test. Most expectations compare a text dump of the whole tree, so an unexpected extra key fails
 * as surely as a missing one. FakeLibrary supplies the types to register and afterwards shows
 * whether the code gave back every reference and description. Two parameterized suites cover the
 * version text and the choice of version, locale and target. A TestHome has to exist before any
 * registry call, since the code under test finds the store through the environment.
 */
#include "platform/registry/type_lib_registration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/automation/testing/type_info_fake.h"
#include "platform/automation/type_lib.h"
#include "platform/registry/testing/registry_test_env.h"

namespace {

GUID G(const char* text) { return GuidLiteral(text); }

const char kLib[] = "{11111111-2222-3333-4444-000000000001}";
const char kDual[] = "{11111111-2222-3333-4444-000000000011}";
const char kAutomation[] = "{11111111-2222-3333-4444-000000000012}";
const char kCustom[] = "{11111111-2222-3333-4444-000000000013}";
const char kEvents[] = "{11111111-2222-3333-4444-000000000014}";
const char kClass[] = "{11111111-2222-3333-4444-000000000015}";
const char kEnum[] = "{11111111-2222-3333-4444-000000000016}";

// Offers one type for each decision made during registration: a dual interface listed in both of
// its forms, an oleautomation interface, a custom one, a dispinterface, a class and an enum. Three
// Interface entries should result, for kDual, kAutomation and kEvents.
struct FakeLibrary {
  ComPtr<fake::TypeLib> lib = fake::TypeLib::Make("Sample", G(kLib));
  std::vector<ComPtr<fake::TypeInfo>> infos;

  FakeLibrary() {
    Add(TKIND_INTERFACE, kDual, "IDualThing", TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    // Same IID as the entry before, so registration must write it once.
    Add(TKIND_DISPATCH, kDual, "IDualThing", TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
    Add(TKIND_INTERFACE, kAutomation, "IAutomationOnly", TYPEFLAG_FOLEAUTOMATION);
    // Neither the dual nor the oleautomation flag is set, so this interface must be left out.
    Add(TKIND_INTERFACE, kCustom, "ICustomOnly", 0);
    Add(TKIND_DISPATCH, kEvents, "IThingEvents", TYPEFLAG_FDISPATCHABLE);
    Add(TKIND_COCLASS, kClass, "Thing", TYPEFLAG_FCANCREATE);
    Add(TKIND_ENUM, kEnum, "ThingKinds", 0);
  }
  void Add(TYPEKIND kind, const char* guid, const char* name, WORD flags) {
    infos.push_back(fake::TypeInfo::Make(kind, G(guid), name, {}, flags));
    lib->Add(infos.back());
  }
  // Only the test's and the library's own references remain, and every description was given back.
  void ExpectNothingHeld() const {
    EXPECT_EQ(lib->RefCount(), 1u);
    // Each description is referenced once by infos and once by the library, which makes two.
    for (const auto& info : infos) {
      EXPECT_EQ(info->RefCount(), 2u) << info->Name();
      EXPECT_EQ(info->Outstanding(), 0) << info->Name();
    }
  }
};

// The lines DumpTree should give for one interface of version 1.0, in the order the dump lists
// them: the key, its proxy class, then the library and version.
std::string InterfaceDump(const char* iid, const char* name) {
  const std::string key = std::string("Interface\\") + iid;
  return key + "=" + name + "\n" + key + "\\ProxyStubClsid32={00020424-0000-0000-C000-000000000046}\n" + key +
         "\\TypeLib=" + kLib + "\n" + key + "\\TypeLib\\Version=1.0\n";
}

// A failed read is reported as a test failure here, so the empty string it returns cannot pass
// unnoticed for an empty registry.
std::string Dump(const TestHome& home) {
  auto tree = home.Store().Read();
  EXPECT_TRUE(tree.ok()) << tree.error().message;
  return tree.ok() ? DumpTree(tree.value()) : "";
}

// Keys without a value of their own, such as Interface and the locale key "0", appear in the dump
// as bare paths. The custom interface, the class and the enum must not appear at all.
TEST(TypeLibRegistration, WritesLibraryAndMarshalledInterfacesOnly) {
  TestHome home;
  FakeLibrary fake;
  ASSERT_EQ(RegisterTypeLib(fake.lib.get(), u"/opt/sample/bin/sample", u"/opt/sample/bin"), S_OK);
  const std::string lib = std::string("TypeLib\\") + kLib;
  EXPECT_EQ(Dump(home), "Interface\n" + InterfaceDump(kDual, "IDualThing") + InterfaceDump(kAutomation, "IAutomationOnly") +
                            InterfaceDump(kEvents, "IThingEvents") +
                            "TypeLib\n" + lib + "\n" + lib + "\\1.0=Sample\n" + lib + "\\1.0\\0\n" + lib +
                            "\\1.0\\0\\win32=/opt/sample/bin/sample\n" + lib + "\\1.0\\FLAGS=0\n" + lib +
                            "\\1.0\\HELPDIR=/opt/sample/bin\n");
  fake.ExpectNothingHeld();
}

TEST(TypeLibRegistration, WithoutHelpDirectoryWritesNoHelpDir) {
  TestHome home;
  FakeLibrary fake;
  ASSERT_EQ(RegisterTypeLib(fake.lib.get(), u"/opt/sample/bin/sample", nullptr), S_OK);
  EXPECT_EQ(home.Store().KeyExists(std::string("TypeLib\\") + kLib + "\\1.0\\HELPDIR").value(), false);
  fake.ExpectNothingHeld();
}

// The second removal must fail, which shows that the first took away the version key and not just
// its contents.
TEST(TypeLibRegistration, UnregisterLeavesNothingBehind) {
  TestHome home;
  FakeLibrary fake;
  ASSERT_EQ(RegisterTypeLib(fake.lib.get(), u"/opt/sample/bin/sample", u"/opt/sample/bin"), S_OK);
  // The library's own locale finds the neutral entry it was written under.
  EXPECT_EQ(UnRegisterTypeLib(G(kLib), 1, 0, 0x409, SYS_WIN32), S_OK);
  EXPECT_EQ(Dump(home), "");
  EXPECT_EQ(UnRegisterTypeLib(G(kLib), 1, 0, 0x409, SYS_WIN32), TYPE_E_LIBNOTREGISTERED);
  fake.ExpectNothingHeld();
}

// The foreign interface names another library and version 2.0 keeps the library key occupied, so
// removing 1.0 must bring back exactly the dump taken before registration.
TEST(TypeLibRegistration, UnregisterKeepsOtherVersionsAndOtherLibrariesInterfaces) {
  TestHome home;
  const Registry registry = home.Store();
  const std::string other = "Interface\\{99999999-0000-0000-0000-000000000001}";
  ASSERT_TRUE(registry.SetValue(other, "IOther").ok());
  ASSERT_TRUE(registry.SetValue(other + "\\TypeLib", "{99999999-0000-0000-0000-000000000000}").ok());
  ASSERT_TRUE(registry.SetValue(std::string("TypeLib\\") + kLib + "\\2.0\\0\\win32", "/opt/sample2").ok());
  const std::string before = Dump(home);
  FakeLibrary fake;
  ASSERT_EQ(RegisterTypeLib(fake.lib.get(), u"/opt/sample/bin/sample", nullptr), S_OK);
  ASSERT_EQ(UnRegisterTypeLib(G(kLib), 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(Dump(home), before);
  fake.ExpectNothingHeld();
}

// With win64 still under locale "0", the locale key is not empty, so removal stops before the
// version key and the interfaces.
TEST(TypeLibRegistration, UnregisterOfOneTargetKeepsTheOther) {
  TestHome home;
  FakeLibrary fake;
  ASSERT_EQ(RegisterTypeLib(fake.lib.get(), u"/opt/sample/bin/sample", nullptr), S_OK);
  const std::string win64 = std::string("TypeLib\\") + kLib + "\\1.0\\0\\win64";
  ASSERT_TRUE(home.Store().SetValue(win64, "/opt/sample64").ok());
  ASSERT_EQ(UnRegisterTypeLib(G(kLib), 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(home.Store().QueryValue(win64).value(), std::optional<std::string>("/opt/sample64"));
  EXPECT_EQ(home.Store().KeyExists(std::string("Interface\\") + kDual).value(), true);
  fake.ExpectNothingHeld();
}

// The missing file proves that the early existence check returned before any Update.
TEST(TypeLibRegistration, UnregisterOfUnknownLibraryWritesNothing) {
  TestHome home;
  EXPECT_EQ(UnRegisterTypeLib(G(kLib), 1, 0, 0, SYS_WIN32), TYPE_E_LIBNOTREGISTERED);
  EXPECT_FALSE(std::filesystem::exists(home.RegistryFile()));
}

// The first three calls fail on their arguments, before the store is involved. For the last, an
// ordinary file takes the place of the registry's directory, so the write itself has to fail.
TEST(TypeLibRegistration, BadArgumentsAndUnwritableStoreAreErrors) {
  TestHome home;
  FakeLibrary fake;
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/opt/x", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(fake.lib.get(), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(fake.lib.get(), u"relative/sample", nullptr), E_INVALIDARG);
  WriteFileText(home.dir() + "/data/vantoro", "a file where the directory belongs");
  auto result = RegisterTypeLibrary(fake.lib.get(), "/opt/sample/bin/sample", std::nullopt);
  EXPECT_EQ(result.code(), REGDB_E_WRITEREGDB);
  fake.ExpectNothingHeld();
}

struct VersionRow {
  const char* name;
  WORD major, minor;
  const char* text;
};

// Found by GoogleTest through the argument's type; without it a failing row would be printed as
// raw bytes.
void PrintTo(const VersionRow& row, std::ostream* os) { *os << row.name; }

class TypeLibVersion : public testing::TestWithParam<VersionRow> {};

// The row 10, 11 tells the bases apart: "a.b" in hexadecimal, where decimal would give "10.11".
TEST_P(TypeLibVersion, IsHexadecimal) {
  EXPECT_EQ(TypeLibVersionText(GetParam().major, GetParam().minor), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rows, TypeLibVersion,
                         testing::Values(VersionRow{"one_zero", 1, 0, "1.0"}, VersionRow{"ten_eleven", 10, 11, "a.b"},
                                         VersionRow{"largest", 0xFFFF, 0xFFFF, "ffff.ffff"}),
                         [](const testing::TestParamInfo<VersionRow>& info) { return std::string(info.param.name); });

// One lookup against the fixed set of entries the test writes; name also becomes part of the
// test's name, so it must be unique and use only letters, digits and underscores.
struct LookupRow {
  const char* name;
  WORD major, minor;
  LCID lcid;
  const char* path;  // nullptr: not registered
};

void PrintTo(const LookupRow& row, std::ostream* os) { *os << row.name; }

class RegisteredTypeLibraryLookup : public testing::TestWithParam<LookupRow> {};

// The entries contain two traps: "1.a" is the highest minor of major 1 but has only FLAGS and no
// file, and "junk" is no version at all. A request for 1.0 must therefore pass over 1.a and give
// 1.2, while 1.3 leaves only 1.a and finds nothing. For 3.0, locale 0x809 has no key of its own
// and falls back to its primary language "9".
TEST_P(RegisteredTypeLibraryLookup, ChoosesVersionAndLocale) {
  const LookupRow& row = GetParam();
  TestHome home;
  const Registry registry = home.Store();
  const std::string lib = std::string("TypeLib\\") + kLib;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"\\1.0\\0\\win32", "/lib/1.0"}, {"\\1.2\\0\\win32", "/lib/1.2"}, {"\\1.a\\FLAGS", "0"},
           {"\\2.0\\409\\win32", "/lib/2.0-409"}, {"\\3.0\\9\\win32", "/lib/3.0-9"}, {"\\4.0\\0\\win64", "/lib/4.0-64"},
           {"\\junk\\0\\win32", "/lib/junk"}})
    ASSERT_TRUE(registry.SetValue(lib + key, value).ok());
  auto path = RegisteredTypeLibraryPath(G(kLib), row.major, row.minor, row.lcid);
  if (row.path) {
    ASSERT_TRUE(path.ok()) << row.name << ": " << path.error().message;
    EXPECT_EQ(path.value(), row.path);
  } else {
    EXPECT_EQ(path.code(), TYPE_E_LIBNOTREGISTERED) << row.name << ": " << (path ? path.value() : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RegisteredTypeLibraryLookup,
    testing::Values(LookupRow{"highest_minor_of_the_major", 1, 0, 0, "/lib/1.2"},
                    LookupRow{"minor_at_least_requested", 1, 2, 0x409, "/lib/1.2"},
                    LookupRow{"newer_minor_than_registered", 1, 3, 0, nullptr},
                    LookupRow{"exact_locale", 2, 0, 0x409, "/lib/2.0-409"},
                    LookupRow{"other_locale_is_not_taken", 2, 0, 0x407, nullptr},
                    LookupRow{"primary_language", 3, 0, 0x809, "/lib/3.0-9"},
                    LookupRow{"win64_when_no_win32", 4, 0, 0, "/lib/4.0-64"},
                    LookupRow{"unregistered_major", 5, 0, 0, nullptr}),
    [](const testing::TestParamInfo<LookupRow>& info) { return std::string(info.param.name); });

}  // namespace
