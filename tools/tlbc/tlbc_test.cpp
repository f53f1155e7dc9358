// The compiler as a function: what it builds from small sources, and the line and message of
// each kind of mistake.
#include <gtest/gtest.h>

#include "tools/tlbc/client_component_writer.h"
#include "tools/tlbc/compile_error.h"
#include "tools/tlbc/compiler.h"
#include "tools/tlbc/event_source_writer.h"
#include "tools/tlbc/header_writer.h"

namespace {

// A valid library; tests take it apart line by line.
const char* const kGood = R"([uuid(11111111-2222-3333-4444-555555555550), version(2.3), helpstring("Test Library")]
library Test
{
  importlib("STDOLE2.TLB");
  [uuid({11111111-2222-3333-4444-555555555551}), version(1.0), dual, oleautomation]
  interface ITest : IDispatch
  {
    [id(0x10), helpstring("Does it")] HRESULT Do([in] long a, BSTR b, [out, retval] VARIANT* c);
    [id(2), propget] HRESULT Name([out, retval] BSTR* value);
    [id(2), propput] HRESULT Name([in] BSTR value);
  };
  [uuid(11111111-2222-3333-4444-555555555552)]
  interface IPlain : IUnknown
  {
    HRESULT First(void);
    HRESULT Second([in] Colors c, [in] ITest* other, [out] IDispatch** d);
  };
  [uuid(11111111-2222-3333-4444-555555555553)]
  dispinterface ITestEvents
  {
    methods:
    [id(1)] void Fired([in] VARIANT v);
  };
  [uuid(11111111-2222-3333-4444-555555555554), noncreatable]
  coclass Test
  {
    [default] interface ITest;
    [default, source] dispinterface ITestEvents;
  };
  [uuid(11111111-2222-3333-4444-555555555555)]
  typedef enum Colors { Red = -1, Green, Blue = 0x10, Last } Colors;
};
)";

// Compiles a source that must be valid. ASSERT macros cannot be used in a function that returns a
// value, so a failure is recorded with its message and an empty library is returned; callers that
// index into the result should check its sizes first.
typelib::Library CompileGood(const std::string& source) {
  auto result = CompileIdl(source, "test.idl");
  if (auto* f = std::get_if<CompileFailure>(&result)) {
    ADD_FAILURE() << f->message;
    return {};
  }
  return std::get<typelib::Library>(result);
}

TEST(Tlbc, BuildsEveryConstruct) {
  const typelib::Library lib = CompileGood(kGood);
  // Types keep their declaration order: ITest, IPlain, ITestEvents, Test, Colors. The indexes
  // below rely on it, and the ASSERT stops the test before they could run past the end.
  ASSERT_EQ(lib.types.size(), 5u);
  EXPECT_EQ(lib.major, 2);
  EXPECT_EQ(lib.minor, 3);
  ASSERT_EQ(lib.imports.size(), 1u);
  // The name is kept as written. Upper case is accepted here although the built-in library is
  // named in lower case in the error for unknown imports.
  EXPECT_EQ(lib.imports[0].file, "STDOLE2.TLB");

  const typelib::Type& test = lib.types[0];
  EXPECT_EQ(test.flags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE) << "dual implies dispatchable";
  // IDispatch fills slots 0 to 6, IUnknown's three and four of its own, so the three methods take
  // 7, 8 and 9 and the size, counted in slots, is 10.
  EXPECT_EQ(test.vtableSize, 10);
  ASSERT_EQ(test.funcs.size(), 3u);
  // The source writes 0x10, so hexadecimal ids pass through the attribute conversion.
  EXPECT_EQ(test.funcs[0].memid, 0x10);
  EXPECT_EQ(test.funcs[0].doc, "Does it");
  EXPECT_EQ(test.funcs[0].params[1].flags, PARAMFLAG_FIN) << "a parameter without direction is in";
  EXPECT_EQ(test.funcs[0].params[2].flags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  EXPECT_EQ(test.funcs[1].invkind, INVOKE_PROPERTYGET);
  // Getter and setter share the name and DISPID 2 without an error because their invocation kinds
  // differ; each still has its own vtable slot.
  EXPECT_EQ(test.funcs[2].invkind, INVOKE_PROPERTYPUT);
  EXPECT_EQ(test.funcs[2].vtableSlot, 9);

  const typelib::Type& plain = lib.types[1];
  EXPECT_EQ(plain.vtableSize, 5) << "IUnknown's three slots, then two";
  EXPECT_EQ(plain.funcs[0].vtableSlot, 3);
  // First is written with (void), which must give no parameters and not one of type void.
  EXPECT_TRUE(plain.funcs[0].params.empty());
  const auto& second = plain.funcs[1].params;
  // A parameter's type is an index into typeNodes. What the node's arg means depends on its vt:
  // for VT_USERDEFINED it indexes refs, for VT_PTR it indexes typeNodes again. Colors is declared
  // after this use, so the check also covers a name that is resolved ahead of its declaration.
  EXPECT_EQ(lib.typeNodes[second[0].type].vt, VT_USERDEFINED);
  EXPECT_EQ(lib.refs[lib.typeNodes[second[0].type].arg].name, "Colors");
  EXPECT_EQ(lib.typeNodes[second[1].type].vt, VT_PTR);
  // ITest* is two nodes, a pointer and then the user-defined interface.
  EXPECT_EQ(lib.typeNodes[lib.typeNodes[second[1].type].arg].vt, VT_USERDEFINED);
  // IDispatch** needs only one VT_PTR, because VT_DISPATCH already stands for an IDispatch
  // pointer.
  EXPECT_EQ(lib.typeNodes[second[2].type].vt, VT_PTR);
  EXPECT_EQ(lib.typeNodes[lib.typeNodes[second[2].type].arg].vt, VT_DISPATCH);

  const typelib::Type& events = lib.types[2];
  EXPECT_EQ(events.kind, TKIND_DISPATCH);
  EXPECT_EQ(events.funcs[0].kind, FUNC_DISPATCH);
  // Only IDispatch's seven slots: an event of a dispinterface is called by DISPID and takes no
  // slot of its own.
  EXPECT_EQ(events.vtableSize, 7);

  EXPECT_EQ(lib.types[3].flags, 0) << "noncreatable";
  // impls follows the order in the coclass, so index 1 is the source interface listed second.
  EXPECT_EQ(lib.types[3].impls[1].flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);

  const typelib::Type& colors = lib.types[4];
  ASSERT_EQ(colors.vars.size(), 4u);
  // Red is -1, so Green is -1 + 1 = 0; Blue restarts the count at 0x10 = 16 and Last becomes 17.
  EXPECT_EQ(colors.vars[0].value, -1);
  EXPECT_EQ(colors.vars[1].value, 0) << "an enumerator without a value follows the previous one";
  EXPECT_EQ(colors.vars[2].value, 16);
  EXPECT_EQ(colors.vars[3].value, 17);
}

TEST(Tlbc, HeaderDeclaresConstantsEnumsAndVtables) {
  // The pieces are searched for one by one, so their order in the header is not checked, but the
  // spacing and line breaks within a piece must match exactly. In the LIBID the last two groups of
  // the uuid, 4444-555555555550, turn into eight single bytes. An interface gets an IID_ constant
  // and a dispinterface a DIID_ constant.
  const std::string header = WriteHeader(CompileGood(kGood), "test.idl");
  for (const char* expected : {
           "inline constexpr WORD TestMajorVersion = 2;",
           "inline constexpr GUID LIBID_Test = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x50}};",
           "inline constexpr IID IID_ITest =",
           "inline constexpr IID DIID_ITestEvents =",
           "inline constexpr CLSID CLSID_Test =",
           "enum Colors : LONG {\n  Red = -1,\n  Green = 0,\n  Blue = 16,\n  Last = 17,\n};",
           "struct ITest : IDispatch {\n  static constexpr IID iid = IID_ITest;",
           "virtual HRESULT Do(LONG a, BSTR b, VARIANT* c) = 0;",
           "struct IPlain : IUnknown {",
           "virtual HRESULT Second(Colors c, ITest* other, IDispatch** d) = 0;",
           "struct ITestEvents : IDispatch {\n  static constexpr IID iid = DIID_ITestEvents;\n  static constexpr DISPID DISPID_Fired = 1;",
       }) {
    // Prints the whole header on a mismatch, so the piece that differs can be found without
    // running the compiler by hand.
    EXPECT_NE(header.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << header;
  }
}

// A coclass with a dual default interface and a source dispatch interface whose members take
// every kind of argument the two ends pass.
const char* const kEnds = R"([uuid(21111111-2222-3333-4444-555555555550), version(1.0)]
library Shop
{
  importlib("stdole2.tlb");
  [uuid(21111111-2222-3333-4444-555555555551), dual, oleautomation]
  interface IShelf : IDispatch
  {
    [id(1)] HRESULT Take([in] BSTR item, [in] long count, [in] VARIANT note, [out, retval] VARIANT* left);
    [id(2)] HRESULT Open([out, retval] VARIANT_BOOL* value);
    [id(3)] HRESULT Lock([in] VARIANT_BOOL locked);
  };
  [uuid(21111111-2222-3333-4444-555555555552)]
  dispinterface IShelfEvents
  {
    methods:
    [id(7)] void OnTaken([in] BSTR item, [in] long count, [in] VARIANT note);
    [id(8)] void OnEmpty(void);
  };
  [uuid(21111111-2222-3333-4444-555555555553)]
  coclass Shelf
  {
    [default] interface IShelf;
    [default, source] dispinterface IShelfEvents;
  };
};
)";

// Checks that each piece occurs somewhere in the text; the order of the pieces in the list means
// nothing.
void ExpectAll(const std::string& text, std::initializer_list<const char*> expected) {
  for (const char* piece : expected) EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n" << text;
}

TEST(Tlbc, EventSourceFiresEachEventThroughTheOneBroadcastInDeclarationOrder) {
  const std::string source = WriteEventSource(CompileGood(kEnds), "shop.idl");
  // A BSTR or long parameter is first put into a VARIANT named after its position (arg0, arg1).
  // The third parameter already is a VARIANT, so its address is passed directly and there is no
  // arg2. The list given to Broadcast runs in the order of declaration, and an event without
  // parameters passes an empty list.
  ExpectAll(source, {
      "#include \"contract/Shop_TLB.h\"",
      "class TShelfEventSource {",
      "return points_.CreateConnectionPoint(DIID_IShelfEvents, TConnectionKind::ckMulti);",
      "void FireOnTaken(BSTR item, LONG count, const VARIANT& note) const {",
      "arg0.vt = VT_BSTR;\n    arg0.bstrVal = item;",
      "arg1.vt = VT_I4;\n    arg1.lVal = count;",
      "points_.Broadcast(DIID_IShelfEvents, IShelfEvents::DISPID_OnTaken, {&arg0, &arg1, &note});",
      "void FireOnEmpty() const {\n    points_.Broadcast(DIID_IShelfEvents, IShelfEvents::DISPID_OnEmpty, {});",
  });
}

TEST(Tlbc, ClientComponentWrapsTheDefaultInterfaceAndDispatchesTheEvents) {
  const std::string client = WriteClientComponent(CompileGood(kEnds), "shop.idl");
  // The retval parameter disappears from the wrapper's parameters and becomes its result, as with
  // Take and Open. VARIANT_BOOL turns into bool in both directions: Open compares the result with
  // VARIANT_FALSE, and Lock maps its bool to VARIANT_TRUE or VARIANT_FALSE. On the event side,
  // OnTaken has three parameters, so the generated case requires at least three before it indexes
  // 0 to 2, and it calls a local copy of the handler only if one is set.
  ExpectAll(client, {
      "namespace Shop_TLB {",
      "using TShelfOnTaken = std::function<void(TObject* Sender, OleVariant& item, OleVariant& count, const OleVariant& note)>;",
      "static const TServerData data{CLSID_Shelf, IID_IShelf, DIID_IShelfEvents, \"Shop.Shelf\"};",
      "class TShelf : public TOleServer {",
      "OleVariant Take(const BStr& item, int32_t count, const OleVariant& note) {",
      "OleVariant arg2(note);",
      "CallServer([&] { return intf->Take(item.get(), count, arg2.Raw(), result.Put()); });",
      "bool Open() {",
      "return result != VARIANT_FALSE;",
      "CallServer([&] { return intf->Lock((locked ? VARIANT_TRUE : VARIANT_FALSE)); });",
      "case IShelfEvents::DISPID_OnTaken:\n        if (TShelfOnTaken handler = OnTaken; handler && params.size() >= 3)\n"
      "          handler(this, params[0], params[1], params[2]);",
      "case IShelfEvents::DISPID_OnEmpty:",
  });
}

TEST(Tlbc, AnArgumentTheEndsCannotPassIsAnErrorNamingIt) {
  // One change to the Shop source that still compiles but that one of the writers must refuse. The
  // client flag selects which writer runs, and message is the complete text of the error.
  struct Row {
    const char* name;
    std::string from, to;
    bool client;
    const char* message;
  };
  const std::string src = kEnds;
  // Each from text must occur first where the change is meant. The one for EventFloat ends in
  // "note);", which keeps it away from Take, where a comma follows note. The WrapperStringResult
  // row shows that a BSTR is refused as a result although Take accepts one as an argument.
  for (const Row& row : {
           Row{"EventFloat", "[in] long count, [in] VARIANT note);", "[in] float count, [in] VARIANT note);", false,
               "an event source cannot pass parameter count of IShelfEvents.OnTaken"},
           Row{"WrapperOut", "[in] VARIANT_BOOL locked", "[out] VARIANT* locked", true,
               "a client component cannot pass out parameter locked of IShelf.Lock"},
           Row{"WrapperStringResult", "[out, retval] VARIANT_BOOL* value", "[out, retval] BSTR* value", true,
               "a client component cannot return value of IShelf.Open"},
       }) {
    SCOPED_TRACE(row.name);
    std::string changed = src;
    // replace would throw std::out_of_range if the text were not found, so a row that no longer
    // fits the source fails here with its name.
    ASSERT_NE(changed.find(row.from), std::string::npos);
    changed.replace(changed.find(row.from), row.from.size(), row.to);
    // The changed source has to compile, which shows that the error comes from the writer and not
    // from the compiler.
    const typelib::Library lib = CompileGood(changed.c_str());
    try {
      // The generated text is thrown away; only the exception counts, and the next line is reached
      // only when there was none.
      row.client ? WriteClientComponent(lib, "shop.idl") : WriteEventSource(lib, "shop.idl");
      ADD_FAILURE() << "no error";
    } catch (const CompileError& e) {
      // Compared in full, because the message has to name the parameter, the interface and the
      // method.
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// A faulty source with the line the message must start with and a piece of text it must contain.
// The name only identifies the row in a failure report.
struct ErrorRow {
  const char* name;
  std::string source;
  int line;
  const char* message;
};

// The good source with one line replaced (1-based), or with text inserted before a line.
std::string Replace(int line, const std::string& text) {
  // Lines are cut at each newline, so kGood has to end with one: without it find would return
  // npos, end + 1 would wrap to 0 and the loop would start over. The text put in should hold no
  // newline of its own, so that the lines after it keep their numbers.
  std::string src = kGood, out;
  int n = 1;
  size_t pos = 0;
  while (pos < src.size()) {
    size_t end = src.find('\n', pos);
    std::string current = src.substr(pos, end - pos);
    out += (n == line ? text : current) + "\n";
    pos = end + 1;
    ++n;
  }
  return out;
}

TEST(Tlbc, MistakesAreReportedWithTheirLine) {
  const std::vector<ErrorRow> rows = {
      {"unexpected character", Replace(3, "{ @"), 3, "unexpected character '@'"},
      {"unterminated string", Replace(8, "[id(1), helpstring(\"oops)] HRESULT Do();"), 8, "unterminated string"},
      {"unterminated comment", Replace(11, "/* never closed"), 11, "unterminated comment"},
      {"missing semicolon", Replace(10, "    [id(3), propput] HRESULT Name([in] BSTR value)"), 11, "expected ';', found '}'"},
      {"unknown attribute", Replace(5, "  [uuid(11111111-2222-3333-4444-555555555551), shiny]"), 5, "attribute 'shiny' is not allowed on interface ITest"},
      {"attribute given twice", Replace(5, "  [uuid(11111111-2222-3333-4444-555555555551), dual, dual]"), 5, "attribute 'dual' given twice"},
      {"attribute without its argument", Replace(5, "  [uuid(11111111-2222-3333-4444-555555555551), version]"), 5, "attribute 'version' takes one argument"},
      {"malformed uuid", Replace(5, "  [uuid(1111-2222), dual]"), 5, "malformed uuid '1111-2222'"},
      {"malformed version", Replace(1, "[uuid(11111111-2222-3333-4444-555555555550), version(1.x)]"), 1, "malformed version '1.x'"},
      {"missing uuid", Replace(12, "  [version(1.0)]"), 13, "interface IPlain needs a uuid"},
      {"unknown import", Replace(4, "  importlib(\"other.tlb\");"), 4, "cannot import \"other.tlb\": only stdole2.tlb is built in"},
      {"IDispatch without importlib", Replace(4, ""), 6, "IDispatch is not declared; add importlib(\"stdole2.tlb\")"},
      {"unknown type", Replace(16, "    HRESULT Second([in] Shade c);"), 16, "unknown type Shade"},
      {"interface by value", Replace(16, "    HRESULT Second([in] ITest other);"), 16, "interface ITest can only be passed by pointer"},
      {"coclass as a type", Replace(16, "    HRESULT Second([in] Test* t);"), 16, "coclass Test cannot be used as a type"},
      {"duplicate DISPID", Replace(9, "    [id(0x10)] HRESULT Other();"), 9, "DISPID 16 of Other is already used by Do"},
      {"missing DISPID on a dual interface", Replace(8, "    HRESULT Do([in] long a);"), 8, "method Do of ITest needs an [id(n)]"},
      {"dual method not returning HRESULT", Replace(8, "    [id(1)] long Do([in] long a);"), 8, "must return HRESULT"},
      {"out parameter by value", Replace(8, "    [id(1)] HRESULT Do([out] long a);"), 8, "out parameter a of Do must be a pointer"},
      {"retval not last", Replace(8, "    [id(1)] HRESULT Do([out, retval] long* a, [in] long b);"), 8, "retval parameter a must be the last parameter"},
      {"retval without out", Replace(8, "    [id(1)] HRESULT Do([retval] long* a);"), 8, "retval parameter a must also be out"},
      {"parameter declared twice", Replace(8, "    [id(1)] HRESULT Do([in] long a, [in] long a);"), 8, "parameter a of Do is declared twice"},
      {"void parameter", Replace(15, "    HRESULT First(void x);"), 15, "a parameter cannot have type void"},
      {"void parameter after others", Replace(15, "    HRESULT First([in] long a, void x);"), 15, "a parameter cannot have type void"},
      {"method declared twice", Replace(10, "    [id(3)] HRESULT Do([in] BSTR value);"), 10, "method Do of ITest is declared twice"},
      {"type declared twice", Replace(13, "  interface ITest : IUnknown"), 13, "ITest is declared twice (first on line 6)"},
      {"uuid used twice", Replace(12, "  [uuid(11111111-2222-3333-4444-555555555551)]"), 12, "uuid of IPlain is used twice"},
      {"dual not from IDispatch", Replace(6, "  interface ITest : IUnknown"), 6, "dual interface ITest must derive from IDispatch"},
      {"base is a dispinterface", Replace(13, "  interface IPlain : ITestEvents"), 13, "ITestEvents is not an interface"},
      {"base declared later", Replace(6, "  interface ITest : IPlain"), 6, "base interface IPlain must be declared before ITest"},
      {"coclass lists a dispinterface as interface", Replace(28, "    [default, source] interface ITestEvents;"), 28, "ITestEvents is not an interface"},
      {"two default interfaces", Replace(28, "    [default] interface IPlain;"), 28, "coclass Test has two default interfaces"},
      {"interface listed twice", Replace(28, "    interface ITest;"), 28, "ITest is listed twice in coclass Test"},
      {"enumerator declared twice", Replace(31, "  typedef enum Colors { Red, Red } Colors;"), 31, "enumerator Red is declared twice"},
      {"enumerator too large", Replace(31, "  typedef enum Colors { Red = 0x1FFFFFFFF } Colors;"), 31, "number 0x1FFFFFFFF does not fit in 32 bits"},
      {"enumeration name differs", Replace(31, "  typedef enum Colors { Red } Shades;"), 31, "enumeration tag Colors differs from its name Shades"},
      {"text after the library", std::string(kGood) + "junk\n", 33, "unexpected 'junk' after the library"},
      {"missing closing brace", std::string(kGood).substr(0, std::string(kGood).rfind('}')), 32, "missing '}' at the end of library Test"},
      {"empty source", "", 1, "expected 'library', found end of file"},
  };
  for (const ErrorRow& row : rows) {
    auto result = CompileIdl(row.source, "bad.idl");
    const auto* failure = std::get_if<CompileFailure>(&result);
    // An ASSERT, because failure is dereferenced below; a row that compiles therefore ends the
    // test and the rows after it do not run.
    ASSERT_NE(failure, nullptr) << row.name << ": compiled without error";
    const std::string expected = "bad.idl:" + std::to_string(row.line) + ": error: ";
    // rfind with position 0 can only match at the very start, so this is a test for the prefix,
    // file name and line included.
    EXPECT_EQ(failure->message.rfind(expected, 0), 0u) << row.name << ": expected a message starting \"" << expected << "\", got \""
                                                       << failure->message << "\"";
    // A search within the message, so a row may give just part of it, as "must return HRESULT"
    // does.
    EXPECT_NE(failure->message.find(row.message), std::string::npos)
        << row.name << ": expected \"" << row.message << "\", got \"" << failure->message << "\"";
  }
}

}  // namespace
