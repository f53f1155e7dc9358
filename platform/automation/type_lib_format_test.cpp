// The binary type library format: round trips of the model, the annotated sample files, and
// damage that the reader must report rather than read past.
#include "platform/automation/type_lib_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/automation/stdole.h"
#include "platform/automation/type_lib.h"

namespace {

using typelib::kNone;

// The path comes from a macro that must be defined at compile time; callers add the slash before
// the file name themselves.
std::string SampleDir() { return VANTORO_TYPELIB_SAMPLES; }

// A library that uses every part of the format: imports, local and imported references,
// pointer chains, optional strings present and absent, enumeration values of both signs.
typelib::Library SampleLibrary() {
  // The parts below refer to one another by index, so the order of the pushes is part of the data.
  // The damage table further down also counts on these positions, so inserting a node, reference
  // or type means adjusting both.
  typelib::Library lib;
  lib.name = "Sample";
  lib.doc = "Sample Library \xC3\xA9";  // UTF-8 text survives
  lib.helpFile = "sample.hlp";
  lib.helpContext = 42;
  lib.guid = GuidLiteral("{11111111-2222-3333-4444-555555555555}");
  lib.lcid = 0x409;
  lib.major = 3;
  lib.minor = 7;
  lib.flags = LIBFLAG_FHIDDEN;
  lib.imports.push_back({LIBID_stdole2, 2, 0, "stdole2", "STDOLE2.TLB"});
  // The first number picks the import and the second a type in it: this reference is type 0 of
  // import 0. The next one has kNone for its import, so its 1 is an index into this library's own
  // types, where Colors is pushed second.
  lib.refs.push_back({0, 0, IID_IDispatch, "IDispatch"});
  lib.refs.push_back({kNone, 1, GuidLiteral("{11111111-2222-3333-4444-555555555557}"), "Colors"});
  // VT_PTR names an earlier node, VT_USERDEFINED an entry of refs. Node 4 thus reads as pointer to
  // node 3, which is reference 1, Colors; node 2 is a pointer to the VARIANT of node 1. Pointing
  // only backwards means a chain moves to a lower index at each step and has to end.
  lib.typeNodes = {{VT_HRESULT, 0}, {VT_VARIANT, 0}, {VT_PTR, 1}, {VT_USERDEFINED, 1}, {VT_PTR, 3}, {VT_I4, 0}};

  typelib::Type iface;
  iface.name = "ISample";
  iface.doc = "Sample interface";
  iface.guid = GuidLiteral("{11111111-2222-3333-4444-555555555556}");
  iface.kind = TKIND_INTERFACE;
  iface.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  iface.major = 1;
  // IDispatch takes slots 0 to 6, so Get and Put sit at 7 and 8 and the table holds 9. Slot 9 is
  // the first one the reader must refuse.
  iface.vtableSize = 9;
  iface.impls = {{0, 0}};
  typelib::Function get;
  get.name = "Get";
  get.doc = "Gets";
  get.helpContext = 5;
  get.memid = 1;
  get.vtableSlot = 7;
  get.returnType = 0;
  get.params = {{"color", 3, PARAMFLAG_FIN | PARAMFLAG_FOPT}, {"Value", 2, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
  typelib::Function put;
  put.name = "Put";
  // A negative memid shows that the sign survives the round trip.
  put.memid = -5;
  put.invkind = INVOKE_PROPERTYPUT;
  put.vtableSlot = 8;
  put.flags = FUNCFLAG_FHIDDEN;
  put.params = {{"out", 4, PARAMFLAG_FOUT}};
  iface.funcs = {get, put};
  lib.types.push_back(iface);

  typelib::Type colors;
  colors.name = "Colors";
  colors.guid = GuidLiteral("{11111111-2222-3333-4444-555555555557}");
  colors.kind = TKIND_ENUM;
  // The values -1 and 0x7FFFFFFF go with type node 5, VT_I4, and cover both a negative number and
  // the largest 32-bit one. Red has no help string and Blue has one.
  colors.vars = {{"Red", std::nullopt, 0, 0x40000000, VAR_CONST, 0, 5, -1},
                 {"Blue", "the sky", 3, 0x40000001, VAR_CONST, 0, 5, 0x7FFFFFFF}};
  lib.types.push_back(colors);
  return lib;
}

TEST(TypeLibFormat, ModelRoundTripsUnchanged) {
  for (const typelib::Library& lib : {SampleLibrary(), Stdole2Description(), typelib::Library{}}) {
    typelib::Library named = lib;
    // The default-constructed library is the case with no types, references or imports; it gets a
    // name before it is written.
    if (named.name.empty()) named.name = "Empty";
    const std::vector<uint8_t> image = typelib::Serialize(named);
    auto parsed = typelib::Parse(image.data(), image.size());
    ASSERT_TRUE(parsed.ok()) << named.name << ": " << parsed.error().message;
    EXPECT_TRUE(parsed.value() == named) << named.name;
    // Comparing bytes as well as models catches differences that model equality cannot see, such
    // as another order of strings in the image.
    EXPECT_EQ(typelib::Serialize(parsed.value()), image) << named.name << ": writing is deterministic";
  }
}

TEST(TypeLibFormat, TrailingPaddingAfterTheImageIsIgnored) {
  std::vector<uint8_t> image = typelib::Serialize(SampleLibrary());
  // The reader has to go by the size recorded in the image, not by the length of the buffer it is
  // given.
  image.resize(image.size() + 13, 0);
  auto parsed = typelib::Parse(image.data(), image.size());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value().name, "Sample");
}

TEST(TypeLibFormat, EveryTruncationIsRefused) {
  const std::vector<uint8_t> image = typelib::Serialize(SampleLibrary());
  // Runs from the empty input up to one byte short of the whole image, so a cut inside the header,
  // a section or the last record is covered.
  for (size_t n = 0; n < image.size(); ++n) {
    auto parsed = typelib::Parse(image.data(), n);
    ASSERT_FALSE(parsed.ok()) << "prefix of " << n << " bytes";
    EXPECT_EQ(parsed.code(), TYPE_E_CANTLOADLIBRARY);
  }
}

// Damage that a writer of this program never produces, made by breaking the model.
TEST(TypeLibFormat, InconsistentModelsAreRefusedWithTheirReason) {
  struct Row {
    const char* name;
    // Changes a fresh sample in place. The test relies on Serialize writing the broken value as it
    // stands, so that Parse is what refuses it.
    std::function<void(typelib::Library&)> damage;
    const char* message;
  };
  // Index rows mostly use values just past the sample's end: there are nodes 0 to 5, so parameter
  // type 6 fails, and references 0 and 1, so impl reference 2 fails. 0x4003 is VT_BYREF with
  // VT_I4, and invoke kind 3 lies between the single-bit values 2 and 4. In the text rows, C0 AF
  // is a two-byte form of "/" and ED A0 80 encodes the surrogate U+D800.
  const std::vector<Row> rows = {
      {"reference to a missing type", [](auto& l) { l.refs[1].type = 9; }, "reference 1 points outside the library"},
      {"reference to a missing import", [](auto& l) { l.refs[0].import = 4; }, "reference 0 points outside the library"},
      {"user-defined type naming no reference", [](auto& l) { l.typeNodes[3].arg = 2; }, "type node 3 names no reference"},
      {"pointer to a later node", [](auto& l) { l.typeNodes[2].arg = 5; }, "type node 2 points forward"},
      {"unknown variant type", [](auto& l) { l.typeNodes[5].vt = 0x4003; }, "type node 5 has an unknown variant type"},
      {"parameter type out of range", [](auto& l) { l.types[0].funcs[0].params[0].type = 6; }, "parameter type index out of range"},
      {"result type out of range", [](auto& l) { l.types[0].funcs[1].returnType = 60; }, "function result type index out of range"},
      {"variable type out of range", [](auto& l) { l.types[1].vars[0].type = 6; }, "variable type index out of range"},
      {"impl naming no reference", [](auto& l) { l.types[0].impls[0].ref = 2; }, "impl type of ISample names no reference"},
      {"unknown type kind", [](auto& l) { l.types[1].kind = static_cast<TYPEKIND>(8); }, "type Colors has an unknown kind"},
      {"unknown function kind", [](auto& l) { l.types[0].funcs[0].kind = static_cast<FUNCKIND>(5); }, "function Get has an unknown kind"},
      {"unknown invoke kind", [](auto& l) { l.types[0].funcs[0].invkind = static_cast<INVOKEKIND>(3); }, "unknown invoke kind"},
      {"unknown calling convention", [](auto& l) { l.types[0].funcs[0].callconv = static_cast<CALLCONV>(7); }, "unknown calling convention"},
      {"negative vtable slot", [](auto& l) { l.types[0].funcs[0].vtableSlot = -1; }, "vtable slot outside its interface"},
      {"slot past the vtable", [](auto& l) { l.types[0].funcs[1].vtableSlot = 9; }, "function Put has a vtable slot outside"},
      {"unknown variable kind", [](auto& l) { l.types[1].vars[0].kind = static_cast<VARKIND>(4); }, "variable Red has an unknown kind"},
      {"unknown target system", [](auto& l) { l.syskind = static_cast<SYSKIND>(9); }, "unknown target system"},
      {"text that is not UTF-8", [](auto& l) { l.types[0].name = "I\xFFX"; }, "type string is not UTF-8"},
      {"overlong UTF-8", [](auto& l) { l.doc = "\xC0\xAF"; }, "library help string is not UTF-8"},
      {"UTF-8 surrogate", [](auto& l) { l.types[0].funcs[0].doc = "\xED\xA0\x80"; }, "function help string is not UTF-8"},
  };
  for (const Row& row : rows) {
    // Rebuilt for each row, so one row's damage cannot cause the next row's error.
    typelib::Library lib = SampleLibrary();
    row.damage(lib);
    const std::vector<uint8_t> image = typelib::Serialize(lib);
    auto parsed = typelib::Parse(image.data(), image.size());
    ASSERT_FALSE(parsed.ok()) << row.name;
    EXPECT_EQ(parsed.code(), TYPE_E_CANTLOADLIBRARY) << row.name;
    // The error code is the same for every row, so only the text proves that the intended check
    // fired. A substring is enough because the parser puts its own prefix in front.
    EXPECT_NE(parsed.error().message.find(row.message), std::string::npos)
        << row.name << ": expected \"" << row.message << "\", got \"" << parsed.error().message << "\"";
  }
}

TEST(TypeLibFormat, AbsentNamesAreRefused) {
  typelib::Library lib = SampleLibrary();
  std::vector<uint8_t> image = typelib::Serialize(lib);
  // The first parameter record's name: patch its string reference to "none".
  const uint32_t paramsOffset = image[16 + 8 * 7] | image[16 + 8 * 7 + 1] << 8 | image[16 + 8 * 7 + 2] << 16 |
                                static_cast<uint32_t>(image[16 + 8 * 7 + 3]) << 24;
  // The name reference is the first field of the record, so its four bytes start right at the
  // section offset.
  for (int i = 0; i < 4; ++i) image[paramsOffset + static_cast<uint32_t>(i)] = 0xFF;
  auto parsed = typelib::Parse(image.data(), image.size());
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message.find("parameter has no name"), std::string::npos) << parsed.error().message;
}

// The annotated samples of testdata/typelib (README.md there says how each was made).
TEST(TypeLibFormat, SampleFilesGiveTheirAnnotatedResults) {
  struct Row {
    const char* file;
    const char* message;  // nullptr: loads as the Oskarn library
  };
  // The messages come from different stages: recognising the file, finding the ELF section, and
  // parsing the library. Some quote values stored in the samples, such as the size 644, so
  // regenerating a sample can change the expected text.
  const std::vector<Row> rows = {
      {"good.tlb", nullptr},
      {"good-elf-object.o", nullptr},
      {"truncated-header.tlb", "damaged type library: truncated header"},
      {"truncated-body.tlb", "damaged type library: size field 644 does not fit the file"},
      {"bad-magic.tlb", "is neither a type library nor a program file"},
      {"bad-version.tlb", "damaged type library: unsupported format version 2 (this reader knows 1)"},
      {"bad-section-offset.tlb", "damaged type library: types section out of bounds"},
      {"bad-string-offset.tlb", "damaged type library: library string offset out of bounds"},
      {"bad-type-node.tlb", "damaged type library: type node 0 points forward"},
      {"bad-vtable-slot.tlb", "damaged type library: function AreYouThere has a vtable slot outside its interface"},
      {"bad-elf-section-offset.o", "damaged ELF file: section .rsrc.TYPELIB.1 lies outside the file"},
      {"bad-elf-section-headers.o", "damaged ELF file: section headers lie outside the file"},
  };
  for (const Row& row : rows) {
    const std::string path = SampleDir() + "/" + row.file;
    auto result = TryLoadTypeLib(path);
    if (!row.message) {
      ASSERT_TRUE(result.ok()) << row.file << ": " << result.error().message;
      BStr name;
      // Index -1 asks for the documentation of the library itself rather than of one of its types;
      // the null arguments are the parts not wanted.
      result.value()->GetDocumentation(-1, name.put(), nullptr, nullptr, nullptr);
      EXPECT_EQ(name.ansi(), "Oskarn") << row.file;
      continue;
    }
    // A failed ASSERT leaves the whole test, so later files are not tried; the EXPECT checks below
    // report and let the loop go on.
    ASSERT_FALSE(result.ok()) << row.file << " loaded";
    EXPECT_EQ(result.code(), TYPE_E_CANTLOADLIBRARY) << row.file;
    EXPECT_NE(result.error().message.find(row.message), std::string::npos)
        << row.file << ": expected \"" << row.message << "\", got \"" << result.error().message << "\"";
  }
}

// The parser-level message of the bad-magic sample (the loader refuses it earlier, by its first
// bytes).
TEST(TypeLibFormat, BadMagicIsNamedByTheParser) {
  std::ifstream in(SampleDir() + "/bad-magic.tlb", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. Stream buffer iterators take every byte, whitespace included.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A sample that could not be opened gives no bytes, which would otherwise show up as a
  // misleading parse error.
  ASSERT_FALSE(bytes.empty());
  auto parsed = typelib::Parse(bytes.data(), bytes.size());
  ASSERT_FALSE(parsed.ok());
  // Compares the whole message, prefix included, where the tables above look only for a part of
  // it.
  EXPECT_EQ(parsed.error().message, "damaged type library: bad magic");
}

}  // namespace
