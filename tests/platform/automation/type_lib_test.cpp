// LoadTypeLib* and the ITypeLib / ITypeInfo objects, over the compiled Vantoro library (bare
// file in the build tree) and over damaged files.
#include "platform/automation/type_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/automation/elf_resource.h"
#include "platform/automation/stdole.h"

namespace {

// Loads a compiled type library by path, by wide path and from memory, and checks what its objects
// report, down to names, ids, error codes and reference counts. The fixture loads the library
// afresh for each of its tests and shares one library pointer and two type information pointers
// with them. Any further reference a test takes must be given back before TearDown, which expects
// the library's count to reach zero. The tests outside the fixture hold their own pointers and
// exercise loading itself, including the built-in library, damaged files and null arguments.
// Expected ids and indices come from the library's contents, so a change there has to be followed
// here.
std::string VantoroTlb() { return VANTORO_CONTRACT_DIR "/Vantoro.tlb"; }

// A file that cannot be opened gives an empty vector, because the stream iterator is then at its
// end from the start; callers check the size before they use the bytes.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A private directory for files the tests write; removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X's in place, so pattern has to be a writable string and holds the real
  // name afterwards. On failure path_ stays empty, which a test must check before it writes
  // anything.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "type_lib_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is destroyed, and so flushed and closed, at the end of this statement;
    // the file is complete before its path is returned and loaded.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class VantoroLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadTypeLibFromPath(VantoroTlb(), &lib_), S_OK) << VantoroTlb();
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(GuidLiteral("{046CB031-4824-11D3-B83F-0040F67455FE}"), &server_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfo(3, &fields_), S_OK);
  }
  // Runs even when an assertion in SetUp failed, and after tests that released the pointers
  // themselves, hence the null checks. The type informations go first: each held one keeps the
  // library alive, so only then can the library's own Release return 0.
  void TearDown() override {
    if (fields_) fields_->Release();
    if (server_) server_->Release();
    // Every reference the test took is given back: the library goes with the last one.
    if (lib_) {
      EXPECT_EQ(lib_->Release(), 0u);
    }
  }

  ITypeLib* lib_ = nullptr;
  ITypeInfo* server_ = nullptr;  // IPartServer, dispatch view
  ITypeInfo* fields_ = nullptr;  // FieldNumbers
};

struct NamesRow {
  const char* name;
  std::vector<std::u16string> names;
  HRESULT hr;
  // One entry for each name passed: the member's id first, then the zero-based position of each
  // parameter, or MEMBERID_NIL for a name not found.
  std::vector<MEMBERID> ids;
};

// A failure does not discard what was resolved: UsePart with Quantity and Count gives 6, 1 and
// MEMBERID_NIL. Parameters are looked up only within the member named first, so varFields, which
// GetPart has, is unknown after DeletePart.
TEST_F(VantoroLibrary, GetIDsOfNamesResolvesMembersAndParametersIgnoringAsciiCase) {
  const std::vector<NamesRow> rows = {
      {"member as declared", {u"GetAll"}, S_OK, {1}},
      {"member in lower case", {u"getall"}, S_OK, {1}},
      {"member in upper case", {u"USEPART"}, S_OK, {6}},
      {"member and parameters", {u"GETPART", u"partnumber", u"VARFIELDS"}, S_OK, {2, 0, 1}},
      {"retval parameter by name", {u"GetPart", u"Value"}, S_OK, {2, 2}},
      {"unknown member", {u"GetSome"}, DISP_E_UNKNOWNNAME, {MEMBERID_NIL}},
      {"unknown member leaves parameters unknown", {u"GetSome", u"varFields"}, DISP_E_UNKNOWNNAME, {MEMBERID_NIL, MEMBERID_NIL}},
      {"known member, unknown parameter", {u"UsePart", u"Quantity", u"Count"}, DISP_E_UNKNOWNNAME, {6, 1, MEMBERID_NIL}},
      {"parameter of another member", {u"DeletePart", u"varFields"}, DISP_E_UNKNOWNNAME, {4, MEMBERID_NIL}},
      {"non-ASCII letters are not folded", {u"G\u00C9tAll"}, DISP_E_UNKNOWNNAME, {MEMBERID_NIL}},
      {"inherited IDispatch member is not a member", {u"Invoke"}, DISP_E_UNKNOWNNAME, {MEMBERID_NIL}},
  };
  for (const NamesRow& row : rows) {
    // LPOLESTR points to writable characters while the rows are const, so the call gets copies.
    // The vector must not change size after its data pointers are taken.
    std::vector<std::u16string> copies = row.names;
    std::vector<LPOLESTR> names;
    for (auto& s : copies) names.push_back(s.data());
    // The filler 12345 is no expected id, so a slot the call leaves unwritten shows up in the
    // comparison, on failure too.
    std::vector<MEMBERID> ids(names.size(), 12345);
    const HRESULT hr = server_->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data());
    EXPECT_EQ(hr, row.hr) << row.name << ": expected " << HResultHex(row.hr) << ", got " << HResultHex(hr);
    EXPECT_EQ(ids, row.ids) << row.name;
  }
}

TEST_F(VantoroLibrary, GetIDsOfNamesFindsEnumerationMembers) {
  std::u16string name = u"FNONHAND";
  LPOLESTR names[] = {name.data()};
  MEMBERID id = 0;
  EXPECT_EQ(fields_->GetIDsOfNames(names, 1, &id), S_OK);
  VARDESC* var = nullptr;
  ASSERT_EQ(fields_->GetVarDesc(3, &var), S_OK);
  // Compares with the id in the variable's own description instead of a constant, so lookup by
  // name and lookup by index have to agree.
  EXPECT_EQ(id, var->memid);
  fields_->ReleaseVarDesc(var);
}

TEST_F(VantoroLibrary, GetIDsOfNamesRejectsMissingArguments) {
  MEMBERID id = 0;
  EXPECT_EQ(server_->GetIDsOfNames(nullptr, 1, &id), E_INVALIDARG);
  std::u16string name = u"GetAll";
  LPOLESTR names[] = {name.data()};
  EXPECT_EQ(server_->GetIDsOfNames(names, 0, &id), E_INVALIDARG);
  // A null entry inside a valid array counts as a name that is not found, unlike a null array or a
  // count of zero, which are invalid arguments.
  LPOLESTR nullName[] = {nullptr};
  EXPECT_EQ(server_->GetIDsOfNames(nullName, 1, &id), DISP_E_UNKNOWNNAME);
}

// The count returned is the number of names written, not the number that exist: GetPart has four
// names, but with room for two the call succeeds and reports two. Room for none is a success as
// well.
TEST_F(VantoroLibrary, GetNamesGivesTheMemberThenItsParameters) {
  struct Row {
    const char* name;
    MEMBERID memid;
    UINT max;
    HRESULT hr;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"all names", 2, 8, S_OK, {"GetPart", "PartNumber", "varFields", "Value"}},
      {"room for two", 2, 2, S_OK, {"GetPart", "PartNumber"}},
      {"no parameters beyond", 4, 8, S_OK, {"DeletePart", "PartNumber"}},
      {"no room", 1, 0, S_OK, {}},
      {"unknown DISPID", 7, 8, TYPE_E_ELEMENTNOTFOUND, {}},
  };
  for (const Row& row : rows) {
    // Eight is the largest max in the rows; a row with a larger one needs a larger array.
    BSTR names[8] = {};
    UINT count = 99;
    const HRESULT hr = server_->GetNames(row.memid, names, row.max, &count);
    EXPECT_EQ(hr, row.hr) << row.name << ": " << HResultHex(hr);
    std::vector<std::string> got;
    // The SUCCEEDED test keeps the loop from trusting count after a failure, where it may still be
    // 99 and would run past the eight entries.
    for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
      got.push_back(WideToUtf8(BstrView(names[i])));
      // The caller owns each returned string, so it is freed once its text has been copied.
      SysFreeString(names[i]);
    }
    EXPECT_EQ(got, row.names) << row.name;
  }
}

TEST_F(VantoroLibrary, GetDocumentationDescribesTheTypeAndEachMember) {
  BStr name, doc, file;
  // Starts at a nonzero value so that the 0 expected below proves the call wrote it.
  DWORD context = 7;
  ASSERT_EQ(server_->GetDocumentation(MEMBERID_NIL, name.put(), doc.put(), &context, file.put()), S_OK);
  EXPECT_EQ(name.ansi(), "IPartServer");
  EXPECT_EQ(doc.ansi(), "Dispatch interface for PartServer Object");
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(file.get(), nullptr);

  ASSERT_EQ(server_->GetDocumentation(5, name.put(), doc.put(), &context, nullptr), S_OK);
  EXPECT_EQ(name.ansi(), "ModifyPart");
  // A member without a description gives a null string, although doc held the type's text from the
  // call before.
  EXPECT_EQ(doc.get(), nullptr);
  EXPECT_EQ(server_->GetDocumentation(99, name.put(), nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  // Index -1 means the library itself and indices from 0 its types; -2 is refused below like an
  // index past the end.
  ASSERT_EQ(lib_->GetDocumentation(-1, name.put(), doc.put(), &context, file.put()), S_OK);
  EXPECT_EQ(name.ansi(), "Vantoro");
  EXPECT_EQ(doc.ansi(), "Vantoro Library");
  EXPECT_EQ(file.get(), nullptr);
  ASSERT_EQ(lib_->GetDocumentation(2, name.put(), doc.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(name.ansi(), "PartServer");
  EXPECT_EQ(doc.ansi(), "PartServer Object");
  EXPECT_EQ(lib_->GetDocumentation(5, name.put(), nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(lib_->GetDocumentation(-2, name.put(), nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(VantoroLibrary, OutOfRangeIndicesAreRefused) {
  FUNCDESC* f = nullptr;
  VARDESC* v = nullptr;
  ITypeInfo* info = nullptr;
  TYPEKIND kind{};
  HREFTYPE ref = 0;
  INT flags = 0;
  EXPECT_EQ(server_->GetFuncDesc(6, &f), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(server_->GetVarDesc(0, &v), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(server_->GetRefTypeOfImplType(1, &ref), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(server_->GetImplTypeFlags(1, &flags), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(server_->GetRefTypeInfo(12345, &info), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(lib_->GetTypeInfo(5, &info), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(lib_->GetTypeInfoType(5, &kind), TYPE_E_ELEMENTNOTFOUND);
  // The lookup covers only types the library defines; IDispatch is found in stdole2 instead, as
  // the Stdole2IsBuiltIn test shows.
  EXPECT_EQ(lib_->GetTypeInfoOfGuid(IID_IDispatch, &info), TYPE_E_ELEMENTNOTFOUND);
  // Only the dispatch view of a dual interface has an interface view behind index -1.
  EXPECT_EQ(fields_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(VantoroLibrary, DualInterfaceViewsPointAtEachOther) {
  HREFTYPE ref = 0;
  // Index -1 gives a reference handle, not an object; GetRefTypeInfo on the same type information
  // turns it into the interface view.
  ASSERT_EQ(server_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ComPtr<ITypeInfo> iface;
  ASSERT_EQ(server_->GetRefTypeInfo(ref, iface.put()), S_OK);
  TYPEATTR* attr = nullptr;
  iface->GetTypeAttr(&attr);
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->cbSizeVft, 13);
  iface->ReleaseTypeAttr(attr);
  // The step through -1 leads only from the dispatch view to the interface view, so asking the
  // interface view for it fails.
  EXPECT_EQ(iface->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), TYPE_E_ELEMENTNOTFOUND);

  // Both views belong to the library at the dual interface's index.
  ComPtr<ITypeLib> owner;
  UINT index = 9;
  ASSERT_EQ(iface->GetContainingTypeLib(owner.put(), &index), S_OK);
  EXPECT_EQ(owner.get(), lib_);
  EXPECT_EQ(index, 0u);
  TYPEKIND kind{};
  // The index holds both views, but the library reports its kind as dispatch.
  ASSERT_EQ(lib_->GetTypeInfoType(0, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_DISPATCH);
}

TEST_F(VantoroLibrary, TypeInfoAnswersOnlyItsOwnInterfaces) {
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(server_->QueryInterface(IUnknown::iid, unknown.put_void()), S_OK);
  ComPtr<ITypeInfo> again;
  EXPECT_EQ(server_->QueryInterface(ITypeInfo::iid, again.put_void()), S_OK);
  EXPECT_EQ(again.get(), server_);
  // A non-null start value shows that a refused query clears the output pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(server_->QueryInterface(ITypeLib::iid, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

TEST_F(VantoroLibrary, HeldTypeInfoKeepsTheLibraryAlive) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib_->GetTypeInfo(1, &info), S_OK);
  // The pair leaves the count as it was; the library is still held by lib_ and the type
  // informations.
  lib_->AddRef();
  lib_->Release();
  ITypeLib* lib = lib_;
  // The members are set to null as their references are given up, so that TearDown does not
  // release them a second time.
  lib_ = nullptr;
  server_->Release();
  server_ = nullptr;
  fields_->Release();
  fields_ = nullptr;
  EXPECT_GT(lib->Release(), 0u);  // the type information still holds it
  BStr name;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(name.ansi(), "IPartServerEvents");
  // This is the last reference, and the library goes with it; lib must not be used from here on.
  EXPECT_EQ(info->Release(), 0u);
}

TEST(LoadTypeLib, ImageRoundTripsThroughMemory) {
  const std::vector<uint8_t> file = ReadFile(VantoroTlb());
  ASSERT_FALSE(file.empty());
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLibFromMemory(file.data(), file.size(), lib.put()), S_OK);
  std::vector<uint8_t> image;
  ASSERT_EQ(GetTypeLibImage(lib.get(), &image), S_OK);
  EXPECT_EQ(image, file);
  // Detach takes the reference out of the ComPtr, so the count can be read from Release without a
  // second release at the end of the scope.
  EXPECT_EQ(lib.Detach()->Release(), 0u);
}

TEST(LoadTypeLib, WidePathLoadsTheSameLibrary) {
  const std::u16string path = Utf8ToWide(VantoroTlb());
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(path.c_str(), &lib), S_OK);
  BStr name;
  lib->GetDocumentation(-1, name.put(), nullptr, nullptr, nullptr);
  EXPECT_EQ(name.ansi(), "Vantoro");
  EXPECT_EQ(lib->Release(), 0u);
}

TEST(LoadTypeLib, Stdole2IsBuiltIn) {
  // Both spellings must load by bare name, so the built-in name is matched without regard to case.
  for (const char* name : {"stdole2.tlb", "STDOLE2.TLB"}) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibFromPath(name, lib.put()), S_OK) << name;
    TLIBATTR* attr = nullptr;
    lib->GetLibAttr(&attr);
    EXPECT_EQ(attr->guid, LIBID_stdole2);
    EXPECT_EQ(attr->wMajorVerNum, 2);
    lib->ReleaseTLibAttr(attr);
    ComPtr<ITypeInfo> dispatch;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, dispatch.put()), S_OK);
    std::vector<uint8_t> image;
    ASSERT_EQ(GetTypeLibImage(lib.get(), &image), S_OK);
    ComPtr<ITypeLib> copy;
    EXPECT_EQ(LoadTypeLibFromMemory(image.data(), image.size(), copy.put()), S_OK);
  }
}

TEST(LoadTypeLib, FailuresGiveCantLoadLibraryWithTheReason) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<uint8_t> good = ReadFile(VantoroTlb());
  ASSERT_GT(good.size(), 100u);
  // Half of a good file keeps its valid beginning, so it is recognised as a library and then
  // reported as damaged; changing only the first byte, as below, makes it unrecognised instead.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> badMagic = good;
  badMagic[0] = 'X';
  // Eight bytes are enough to be recognised as ELF but too few for the header, so the reason
  // differs from that for garbage.
  std::vector<uint8_t> elfHeaderOnly = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  struct Row {
    const char* name;
    std::string path;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"program without the resource", "/proc/self/exe", "no type library resource"},
      {"missing file", dir.path() + "/absent.tlb", "cannot open"},
      {"directory", dir.path(), "neither a type library nor a program file"},
      {"empty file", dir.Write("empty.tlb", {}), "neither a type library nor a program file"},
      {"garbage", dir.Write("garbage.tlb", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}), "neither"},
      {"truncated library", dir.Write("truncated.tlb", truncated), "damaged type library"},
      {"bad magic", dir.Write("magic.tlb", badMagic), "neither a type library nor a program file"},
      {"truncated ELF header", dir.Write("elf.so", elfHeaderOnly), "truncated header"},
  };
  for (const Row& row : rows) {
    // Each row is loaded twice: this call carries the message with the reason, while
    // LoadTypeLibFromPath gives only the code and must also clear its output.
    auto result = TryLoadTypeLib(row.path);
    ASSERT_FALSE(result.ok()) << row.name;
    EXPECT_EQ(result.code(), TYPE_E_CANTLOADLIBRARY) << row.name << ": " << HResultHex(result.code());
    EXPECT_NE(result.error().message.find(row.reason), std::string::npos)
        << row.name << ": expected a message with \"" << row.reason << "\", got \"" << result.error().message << "\"";
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLibFromPath(row.path, &lib), TYPE_E_CANTLOADLIBRARY) << row.name;
    EXPECT_EQ(lib, nullptr) << row.name;
  }
}

TEST(LoadTypeLib, NullArgumentsAreRefused) {
  ITypeLib* lib = nullptr;
  EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
  EXPECT_EQ(LoadTypeLibFromPath(VantoroTlb(), nullptr), E_POINTER);
  EXPECT_EQ(LoadTypeLibFromMemory(nullptr, 10, &lib), E_INVALIDARG);
  // A null pointer with size 0 is an empty image that fails to load; with a nonzero size it is an
  // invalid argument.
  EXPECT_EQ(LoadTypeLibFromMemory(nullptr, 0, &lib), TYPE_E_CANTLOADLIBRARY);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(GetTypeLibImage(nullptr, &bytes), E_POINTER);
}

}  // namespace
