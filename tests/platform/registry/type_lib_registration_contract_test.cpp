// Registration of the generated contract library, registered from the build directory as the
// server registers it from its program file (the rest of the registration: the registry's own
// type_lib_registration_test.cpp, over hand-built libraries).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/automation/bstr.h"
#include "platform/automation/type_lib.h"
#include "platform/registry/testing/registry_test_env.h"
#include "platform/registry/type_lib_registration.h"

namespace {

// Registers the generated library, compares a dump of the whole registry with the expected text,
// loads the library back by identifier and version, and unregisters it until the dump is empty.
// The registration calls take no registry argument, so each test creates its TestHome before them
// and reads or writes the entries through its store. The fixture finds the library through
// VANTORO_BUILD_DIR and fails, rather than skips, when the variable or the file is absent.
GUID G(const char* text) { return GuidLiteral(text); }

// A failed read is recorded as a test failure before the empty text is returned, so it cannot pass
// for the empty registry expected after unregistration.
std::string Dump(const TestHome& home) {
  auto tree = home.Store().Read();
  EXPECT_TRUE(tree.ok()) << tree.error().message;
  return tree.ok() ? DumpTree(tree.value()) : "";
}

class VantoroLibrary : public testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VANTORO_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "VANTORO_BUILD_DIR is not set";
    dir_ = std::string(build) + "/contract";
    path_ = dir_ + "/Vantoro.tlb";
    ASSERT_TRUE(std::filesystem::exists(path_)) << path_ << " has not been generated";
    ASSERT_EQ(LoadTypeLibFromPath(path_, lib_.put()), S_OK) << path_;
  }

  std::string dir_, path_;
  ComPtr<ITypeLib> lib_;
};

TEST_F(VantoroLibrary, RegistersExactlyTheseEntries) {
  TestHome home;
  ASSERT_EQ(RegisterTypeLib(lib_.get(), Utf8ToWide(path_).c_str(), Utf8ToWide(dir_).c_str()), S_OK);
  const std::string lib = "TypeLib\\{046CB030-4824-11D3-B83F-0040F67455FE}";
  // Builds the four lines expected for one interface: its name, its proxy class, its library and
  // the library's version. They are in dump order, parent key before subkeys.
  const auto itf = [](const char* iid, const char* name) {
    const std::string key = std::string("Interface\\") + iid;
    return key + "=" + name + "\n" + key + "\\ProxyStubClsid32={00020424-0000-0000-C000-000000000046}\n" + key +
           "\\TypeLib={046CB030-4824-11D3-B83F-0040F67455FE}\n" + key + "\\TypeLib\\Version=1.1\n";
  };
  // The full text is compared, so an extra entry fails as surely as a missing one. HELPDIR is the
  // directory given to RegisterTypeLib as its third argument.
  EXPECT_EQ(Dump(home), "Interface\n" + itf("{046CB031-4824-11D3-B83F-0040F67455FE}", "IPartServer") +
                            itf("{046CB033-4824-11D3-B83F-0040F67455FE}", "IPartServerEvents") +
                            itf("{046CB039-4824-11D3-B83F-0040F67455FE}", "IPartServer2") + "TypeLib\n" + lib +
                            "\n" + lib + "\\1.1=Vantoro Library\n" + lib + "\\1.1\\0\n" + lib + "\\1.1\\0\\win32=" +
                            path_ + "\n" + lib + "\\1.1\\FLAGS=0\n" + lib + "\\1.1\\HELPDIR=" + dir_ + "\n");

  // A client built for version 1.0 asks for that version and is given the newer minor one.

  ComPtr<ITypeLib> loaded;
  ASSERT_EQ(LoadRegTypeLib(G("{046CB030-4824-11D3-B83F-0040F67455FE}"), 1, 0, 0x409, loaded.put()), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(loaded->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(GuidToString(attr->guid), "{046CB030-4824-11D3-B83F-0040F67455FE}");
  loaded->ReleaseTLibAttr(attr);
  loaded.Reset();

  // As the server's unregistration calls it: the library's identifier, version, locale and target.
  ASSERT_EQ(UnRegisterTypeLib(G("{046CB030-4824-11D3-B83F-0040F67455FE}"), 1, 1, 0x409, SYS_WIN32), S_OK);
  // The parent keys Interface and TypeLib must be gone too, not just the library's own entries.
  EXPECT_EQ(Dump(home), "");
  ComPtr<ITypeLib> gone;
  EXPECT_EQ(LoadRegTypeLib(G("{046CB030-4824-11D3-B83F-0040F67455FE}"), 1, 0, 0x409, gone.put()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_FALSE(gone);
}

TEST_F(VantoroLibrary, LoadRegTypeLibOfAVanishedFileFailsCleanly) {
  TestHome home;
  // Writes the entry straight into the store, since the file it names must not exist; the
  // fixture's library is not registered here.
  ASSERT_TRUE(home.Store()
                  .SetValue("TypeLib\\{046CB030-4824-11D3-B83F-0040F67455FE}\\1.0\\0\\win32", home.dir() + "/gone.tlb")
                  .ok());
  ComPtr<ITypeLib> loaded;
  const HRESULT hr = LoadRegTypeLib(G("{046CB030-4824-11D3-B83F-0040F67455FE}"), 1, 0, 0, loaded.put());
  // Any failure code will do, as long as no library is handed out.
  EXPECT_TRUE(FAILED(hr)) << HResultHex(hr);
  EXPECT_FALSE(loaded);
}

}  // namespace
