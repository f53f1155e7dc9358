/*
 * Turns a parsed LibraryDecl into a typelib::Library and stops with a CompileError, carrying a
 * source line, at the first rule it finds broken. Builder works in two passes: it first records
 * the imports and every type name, then builds the types in source order, so the type at position
 * i of the declaration becomes lib_.types[i]. Indexes recorded in the first pass therefore hold
 * before the type itself exists, which lets methods and coclasses name types declared further
 * down. Types point at each other through two pools without duplicates, lib_.refs and
 * lib_.typeNodes, filled while methods and base interfaces are resolved.
 */
#include "tools/tlbc/builder.h"

#include <map>
#include <set>

#include "platform/automation/stdole.h"
#include "tools/tlbc/compile_error.h"
#include "tools/tlbc/parser.h"

namespace {

using typelib::kNone;

// The argument an attribute takes. CheckAttrs tests only the token kind; the text of a Version or
// Uuid is checked later by ParseVersion or ParseUuid.
enum class ArgKind { None, String, Number, Version, Uuid };

// Every name in an allowed list passed to CheckAttrs needs an entry here: the lookup there uses
// at(), which would throw std::out_of_range instead of a CompileError with a line.
const std::map<std::string, ArgKind>& AttributeArgs() {
  static const std::map<std::string, ArgKind> kArgs = {
      {"uuid", ArgKind::Uuid},          {"version", ArgKind::Version},  {"helpstring", ArgKind::String},
      {"helpfile", ArgKind::String},    {"helpcontext", ArgKind::Number}, {"lcid", ArgKind::Number},
      {"id", ArgKind::Number},          {"restricted", ArgKind::None},  {"hidden", ArgKind::None},
      {"control", ArgKind::None},       {"dual", ArgKind::None},        {"oleautomation", ArgKind::None},
      {"dispatchable", ArgKind::None},  {"nonextensible", ArgKind::None}, {"noncreatable", ArgKind::None},
      {"appobject", ArgKind::None},     {"aggregatable", ArgKind::None}, {"licensed", ArgKind::None},
      {"propget", ArgKind::None},       {"propput", ArgKind::None},     {"propputref", ArgKind::None},
      {"in", ArgKind::None},            {"out", ArgKind::None},         {"retval", ArgKind::None},
      {"optional", ArgKind::None},      {"default", ArgKind::None},     {"source", ArgKind::None},
  };
  return kArgs;
}

// Checks that every attribute is one the construct allows, appears once and has its argument.
void CheckAttrs(const AttrList& attrs, std::initializer_list<const char*> allowed, const std::string& where) {
  std::set<std::string> seen;
  for (const Attribute& a : attrs.items) {
    bool ok = false;
    for (const char* name : allowed) ok = ok || a.name == name;
    if (!ok) throw CompileError(a.line, "attribute '" + a.name + "' is not allowed on " + where);
    // insert reports false for a name already in the set, so a repeat is refused rather than
    // leaving one of two values silently ignored.
    if (!seen.insert(a.name).second) throw CompileError(a.line, "attribute '" + a.name + "' given twice on " + where);
    const ArgKind kind = AttributeArgs().at(a.name);
    const size_t wanted = kind == ArgKind::None ? 0 : 1;
    // ParseVersion, NumberArg and HelpString read args[0] without looking at the count, so it has
    // to be settled here before they run.
    if (a.args.size() != wanted)
      throw CompileError(a.line, "attribute '" + a.name + "' takes " + (wanted ? "one argument" : "no argument"));
    if (kind == ArgKind::String && a.args[0].kind != TokenKind::String)
      throw CompileError(a.line, "attribute '" + a.name + "' takes a quoted string");
    if ((kind == ArgKind::Number || kind == ArgKind::Version) && a.args[0].kind != TokenKind::Number)
      throw CompileError(a.line, "attribute '" + a.name + "' takes a number");
  }
}

// Returns 0 to 15, or -1 for a character that is no hex digit; ParseUuid uses the sign as its
// validity test.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "046CB030-4824-11D3-B83F-0040F67455FE", with or without braces.
GUID ParseUuid(const Attribute& a) {
  std::string text = a.args[0].text;
  // 38 characters are the 36 of the plain form plus two braces. Braces come off only as a pair, so
  // text with a single brace fails the length test below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  const char* kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool ok = text.size() == 36;
  // ok is part of the loop condition, so text of the wrong length is never indexed and the scan
  // ends at the first mismatch.
  for (size_t i = 0; ok && i < 36; ++i) ok = kShape[i] == '-' ? text[i] == '-' : HexDigit(text[i]) >= 0;
  if (!ok) throw CompileError(a.line, "malformed uuid '" + a.args[0].text + "'");
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  // Reads n hex digits from position at, the first being the most significant. With the dashes
  // gone, 32 digits remain; for the uuid shown above, bits(0, 8) gives 0x046CB030 and bits(8, 4)
  // gives 0x4824.
  auto bits = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 4) | static_cast<uint64_t>(HexDigit(hex[at + i]));
    return v;
  };
  GUID g{};
  g.Data1 = static_cast<uint32_t>(bits(0, 8));
  g.Data2 = static_cast<uint16_t>(bits(8, 4));
  g.Data3 = static_cast<uint16_t>(bits(12, 4));
  // The last 16 digits fill Data4 two per byte in the order written: in the example Data4[0] is
  // 0xB8, Data4[1] is 0x3F and Data4[7], from digits 30 and 31, is 0xFE.
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(bits(16 + 2 * i, 2));
  return g;
}

// Splits at the first dot and reads both sides as whole numbers, not as a fraction: "1.10" gives
// major 1 and minor 10, while "4" gives 4 and 0. A second dot lands in the minor part and is
// refused there as a non-digit.
void ParseVersion(const Attribute& a, WORD* major, WORD* minor) {
  const std::string& text = a.args[0].text;
  const size_t dot = text.find('.');
  auto part = [&](const std::string& s) -> WORD {
    // An empty part, as in "1.", is malformed. At most five digits keep v at or below 99999, so
    // the sum cannot overflow before the 65535 test.
    if (s.empty() || s.size() > 5) throw CompileError(a.line, "malformed version '" + text + "'");
    uint32_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') throw CompileError(a.line, "malformed version '" + text + "'");
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 0xFFFF) throw CompileError(a.line, "version part " + s + " is above 65535");
    return static_cast<WORD>(v);
  };
  *major = part(text.substr(0, dot));
  *minor = dot == std::string::npos ? 0 : part(text.substr(dot + 1));
}

// The cast keeps the low 32 bits. A parsed -4 would become 0xFFFFFFFC, which Method's cast to
// MEMBERID turns back into -4.
uint32_t NumberArg(const Attribute& a) { return static_cast<uint32_t>(ParseIdlInteger(a.args[0])); }

// An absent helpstring gives nullopt, which stays distinct from one that is present but empty.
std::optional<std::string> HelpString(const AttrList& attrs) {
  if (const Attribute* a = attrs.Find("helpstring")) return a->args[0].text;
  return std::nullopt;
}

// Gives 0 when the attribute is absent, so an explicit helpcontext(0) looks the same as none.
DWORD HelpContext(const AttrList& attrs) {
  if (const Attribute* a = attrs.Find("helpcontext")) return NumberArg(*a);
  return 0;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly. Imports uses it so
// that "STDOLE2.TLB" names the built-in library too.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Serves one Build call: lib_ grows as the types are built and is moved out at the end. The
// builder keeps a reference to the declaration, which must outlive it.
class Builder {
 public:
  explicit Builder(const LibraryDecl& decl) : decl_(decl) {}

  // The order of the steps matters. DeclareNames reads stdoleImport_, which Imports sets, and the
  // type builders look names up in the finished table. Each case must append exactly one type to
  // lib_.types, or the indexes stored in names_ no longer match.
  typelib::Library Build() {
    LibraryAttributes();
    Imports();
    DeclareNames();
    for (size_t i = 0; i < decl_.types.size(); ++i) {
      const TypeDecl& d = decl_.types[i];
      switch (d.kind) {
        case DeclKind::Interface: Interface(d); break;
        case DeclKind::Dispinterface: Dispinterface(d); break;
        case DeclKind::Coclass: Coclass(d); break;
        case DeclKind::Enum: Enum(d); break;
      }
    }
    // lib_ is a member, so without the move the whole library would be copied.
    return std::move(lib_);
  }

 private:
  // What a name in the source stands for.
  struct Named {
    // DeclareNames enters all types of the imported library as Interface, so they pass wherever an
    // interface is wanted.
    DeclKind kind;
    uint32_t import;  // kNone for a type of this library
    uint32_t index;   // type index in this library or in the imported one
    // Line of the declaration, for the "declared twice" message; 0 for an imported type.
    int line;
  };

  // Fills the header of the library. Only the uuid is required; without a version, lcid or
  // helpfile the matching fields keep their initial values.
  void LibraryAttributes() {
    CheckAttrs(decl_.attrs, {"uuid", "version", "helpstring", "helpfile", "helpcontext", "lcid", "restricted", "hidden", "control"},
               "library " + decl_.name);
    const Attribute* uuid = decl_.attrs.Find("uuid");
    if (!uuid) throw CompileError(decl_.line, "library " + decl_.name + " needs a uuid");
    lib_.name = decl_.name;
    lib_.guid = ParseUuid(*uuid);
    if (const Attribute* v = decl_.attrs.Find("version")) ParseVersion(*v, &lib_.major, &lib_.minor);
    lib_.doc = HelpString(decl_.attrs);
    if (const Attribute* f = decl_.attrs.Find("helpfile")) lib_.helpFile = f->args[0].text;
    lib_.helpContext = HelpContext(decl_.attrs);
    if (const Attribute* l = decl_.attrs.Find("lcid")) lib_.lcid = NumberArg(*l);
    lib_.syskind = SYS_WIN32;
    if (decl_.attrs.Has("restricted")) lib_.flags |= LIBFLAG_FRESTRICTED;
    if (decl_.attrs.Has("control")) lib_.flags |= LIBFLAG_FCONTROL;
    if (decl_.attrs.Has("hidden")) lib_.flags |= LIBFLAG_FHIDDEN;
  }

  // Reads no file: the import is only recorded by its identity, and the types behind it come from
  // Stdole2Description.
  void Imports() {
    for (const ImportDecl& imp : decl_.imports) {
      if (!EqualsNoCase(imp.file, "stdole2.tlb"))
        throw CompileError(imp.line, "cannot import \"" + imp.file + "\": only stdole2.tlb is built in");
      if (stdoleImport_ != kNone) throw CompileError(imp.line, "stdole2.tlb is imported twice");
      // Taken before the push_back, so it is the index the new entry is about to get: 0 for the
      // first import.
      stdoleImport_ = static_cast<uint32_t>(lib_.imports.size());
      lib_.imports.push_back(typelib::Import{LIBID_stdole2, kStdole2Major, kStdole2Minor, kStdole2Name, kStdole2File});
    }
  }

  // Runs before any type is built, so that a method can use an enum or interface declared after
  // its owner. Names and uuids must both be unique within the library.
  void DeclareNames() {
    std::set<GUID> guids;
    for (size_t i = 0; i < decl_.types.size(); ++i) {
      const TypeDecl& d = decl_.types[i];
      // emplace leaves an existing entry alone, so on a duplicate the iterator leads to the first
      // declaration and its line.
      auto [it, fresh] = names_.emplace(d.name, Named{d.kind, kNone, static_cast<uint32_t>(i), d.line});
      if (!fresh) throw CompileError(d.line, d.name + " is declared twice (first on line " + std::to_string(it->second.line) + ")");
      if (const Attribute* uuid = d.attrs.Find("uuid")) {
        if (!guids.insert(ParseUuid(*uuid)).second) throw CompileError(uuid->line, "uuid of " + d.name + " is used twice");
      }
    }
    // The imported names come last, and emplace does not overwrite, so a type of this library
    // hides an imported one with the same name.
    if (stdoleImport_ != kNone) {
      const typelib::Library& std = Stdole2Description();
      for (size_t i = 0; i < std.types.size(); ++i)
        names_.emplace(std.types[i].name, Named{DeclKind::Interface, stdoleImport_, static_cast<uint32_t>(i), 0});
    }
  }

  // The returned reference stays valid during the build, since names_ no longer changes after
  // DeclareNames and a std::map does not move its entries.
  const Named& Lookup(const std::string& name, int line) {
    auto it = names_.find(name);
    if (it == names_.end()) {
      if (name == "IUnknown" || name == "IDispatch")
        throw CompileError(line, name + " is not declared; add importlib(\"stdole2.tlb\")");
      throw CompileError(line, "unknown type " + name);
    }
    return it->second;
  }

  // The type description of a named type, from this library or the imported one.
  const typelib::Type& TypeOf(const Named& n) {
    // A type of this library is present only after its turn in Build; at() throws for a later one.
    // Interface therefore compares the index with lib_.types.size() before it calls this.
    if (n.import == kNone) return lib_.types.at(n.index);
    return Stdole2Description().types.at(n.index);
  }

  // Returns the index in lib_.refs of the reference to n, adding it on first use. For a type of
  // this library the uuid is taken from its declaration, not from lib_.types, so the target need
  // not be built yet; it must have a uuid, though.
  uint32_t RefTo(const Named& n, const std::string& name) {
    GUID guid;
    if (n.import == kNone) {
      const TypeDecl& target = decl_.types[n.index];
      const Attribute* uuid = target.attrs.Find("uuid");
      if (!uuid) throw CompileError(target.line, target.name + " needs a uuid");
      guid = ParseUuid(*uuid);
    } else {
      guid = TypeOf(n).guid;
    }
    for (uint32_t i = 0; i < lib_.refs.size(); ++i) {
      const typelib::Ref& r = lib_.refs[i];
      // Imported references all store type 0 and are told apart by guid alone: IUnknown and
      // IDispatch from stdole2 share import and type here but still get separate entries.
      if (r.import == n.import && r.type == (n.import == kNone ? n.index : 0) && r.guid == guid) return i;
    }
    lib_.refs.push_back(typelib::Ref{n.import, n.import == kNone ? n.index : 0, guid, name});
    return static_cast<uint32_t>(lib_.refs.size() - 1);
  }

  // Returns the index of a node equal to {vt, arg}, adding it if there is none. For VT_PTR arg is
  // the index of the node pointed to, for VT_USERDEFINED an index into lib_.refs. The inner node
  // must exist first: long* makes the VT_I4 node, then a VT_PTR node holding its index.
  uint32_t Node(VARTYPE vt, uint32_t arg = 0) {
    const typelib::TypeNode node{vt, arg};
    for (uint32_t i = 0; i < lib_.typeNodes.size(); ++i)
      if (lib_.typeNodes[i] == node) return i;
    lib_.typeNodes.push_back(node);
    return static_cast<uint32_t>(lib_.typeNodes.size() - 1);
  }

  // Resolves a written type to a type node; `pointers` levels become VT_PTR nodes.
  uint32_t ResolveType(const TypeExpr& t) {
    // Looked up before the declared names, so a type of the library called DATE, for example,
    // cannot be reached through a written type.
    static const std::map<std::string, VARTYPE> kBuiltin = {
        {"long", VT_I4},          {"int", VT_INT},           {"short", VT_I2},         {"char", VT_I1},
        {"byte", VT_UI1},         {"unsigned char", VT_UI1}, {"unsigned short", VT_UI2}, {"unsigned long", VT_UI4},
        {"unsigned int", VT_UINT}, {"float", VT_R4},         {"double", VT_R8},        {"BSTR", VT_BSTR},
        {"VARIANT", VT_VARIANT},  {"VARIANT_BOOL", VT_BOOL}, {"HRESULT", VT_HRESULT},  {"SCODE", VT_ERROR},
        {"CURRENCY", VT_CY},      {"DATE", VT_DATE},         {"void", VT_VOID},
    };
    int pointers = t.pointers;
    uint32_t node;
    if (auto it = kBuiltin.find(t.base); it != kBuiltin.end()) {
      if (it->second == VT_VOID && pointers == 0) return Node(VT_VOID);
      node = Node(it->second);
    } else {
      const Named& n = Lookup(t.base, t.line);
      if (n.kind == DeclKind::Coclass) throw CompileError(t.line, "coclass " + t.base + " cannot be used as a type");
      if (n.kind == DeclKind::Enum) {
        // An enum is a value type, so all written pointer levels are still to be added below.
        node = Node(VT_USERDEFINED, RefTo(n, t.base));
      } else {
        // Interfaces and dispinterfaces both arrive here, and neither can be passed by value.
        if (pointers == 0) throw CompileError(t.line, "interface " + t.base + " can only be passed by pointer");
        if (n.import != kNone && (t.base == "IDispatch" || t.base == "IUnknown")) {
          // The automation types for interface pointers, as in a VARIANT.
          node = Node(t.base == "IDispatch" ? VT_DISPATCH : VT_UNKNOWN);
        } else {
          node = Node(VT_PTR, Node(VT_USERDEFINED, RefTo(n, t.base)));
        }
        // The node chosen above already stands for one pointer level. With the imported IDispatch,
        // IDispatch* is plain VT_DISPATCH and IDispatch** is VT_PTR to VT_DISPATCH; another
        // interface written with ** becomes VT_PTR to VT_PTR to VT_USERDEFINED.
        --pointers;
      }
    }
    for (int i = 0; i < pointers; ++i) node = Node(VT_PTR, node);
    return node;
  }

  // Fills what the four kinds of type have in common; the caller sets the kind and its own flags.
  // CheckAttrs must have run first, because it limits which attributes reach this point: control,
  // for instance, is allowed only on a coclass.
  void TypeHeader(const TypeDecl& d, typelib::Type* type, const char* what) {
    const Attribute* uuid = d.attrs.Find("uuid");
    if (!uuid) throw CompileError(d.line, std::string(what) + " " + d.name + " needs a uuid");
    type->name = d.name;
    type->guid = ParseUuid(*uuid);
    if (const Attribute* v = d.attrs.Find("version")) ParseVersion(*v, &type->major, &type->minor);
    type->doc = HelpString(d.attrs);
    type->helpContext = HelpContext(d.attrs);
    if (d.attrs.Has("hidden")) type->flags |= TYPEFLAG_FHIDDEN;
    if (d.attrs.Has("restricted")) type->flags |= TYPEFLAG_FRESTRICTED;
    if (d.attrs.Has("nonextensible")) type->flags |= TYPEFLAG_FNONEXTENSIBLE;
    if (d.attrs.Has("control")) type->flags |= TYPEFLAG_FCONTROL;
  }

  // True when the interface is IDispatch or derives from it.
  bool DerivesFromDispatch(const typelib::Type& t) {
    // Starts at a type that may not be in lib_.types yet and follows the first impl, which for an
    // interface is its base.
    const typelib::Type* cur = &t;
    // Bounds the walk: a chain in which 64 types pass without an answer counts as not derived.
    for (int depth = 0; depth < 64; ++depth) {
      if (cur->guid == IDispatch::iid) return true;
      if (cur->impls.empty()) return false;
      const typelib::Ref& r = lib_.refs.at(cur->impls[0].ref);
      // The only imported library is stdole2, whose interfaces are IUnknown and IDispatch.
      if (r.import != kNone) return r.guid == IDispatch::iid;
      cur = &lib_.types.at(r.type);
    }
    return false;
  }

  // Translates one method for Interface and Dispinterface. The caller still has to set vtableSlot
  // where there is a vtable, and the memid of a method without an id, which only an interface that
  // is not dual may have.
  typelib::Function Method(const TypeDecl& owner, const MethodDecl& m, bool dispatch, bool dual) {
    CheckAttrs(m.attrs, {"id", "helpstring", "helpcontext", "propget", "propput", "propputref", "restricted", "hidden"},
               "method " + m.name);
    typelib::Function f;
    f.name = m.name;
    f.doc = HelpString(m.attrs);
    f.helpContext = HelpContext(m.attrs);
    f.kind = dispatch ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    f.callconv = CC_STDCALL;
    if (m.attrs.Has("propget")) f.invkind = INVOKE_PROPERTYGET;
    if (m.attrs.Has("propput")) f.invkind = INVOKE_PROPERTYPUT;
    if (m.attrs.Has("propputref")) f.invkind = INVOKE_PROPERTYPUTREF;
    if (m.attrs.Has("restricted")) f.flags |= FUNCFLAG_FRESTRICTED;
    if (m.attrs.Has("hidden")) f.flags |= FUNCFLAG_FHIDDEN;
    if (const Attribute* id = m.attrs.Find("id")) {
      f.memid = static_cast<MEMBERID>(NumberArg(*id));
    } else if (dispatch || dual) {
      throw CompileError(m.line, "method " + m.name + " of " + owner.name + " needs an [id(n)]");
    }
    // Applies to dual and oleautomation interfaces. Dispinterfaces allow neither attribute, so
    // their methods may return other types.
    if ((dual || owner.attrs.Has("oleautomation")) && !(m.result.base == "HRESULT" && m.result.pointers == 0))
      throw CompileError(m.result.line, "method " + m.name + " of automation interface " + owner.name + " must return HRESULT");
    f.returnType = ResolveType(m.result);

    std::set<std::string> paramNames;
    for (size_t i = 0; i < m.params.size(); ++i) {
      const ParamDecl& p = m.params[i];
      CheckAttrs(p.attrs, {"in", "out", "retval", "optional"}, "parameter " + p.name);
      if (!paramNames.insert(p.name).second) throw CompileError(p.line, "parameter " + p.name + " of " + m.name + " is declared twice");
      typelib::Param param;
      param.name = p.name;
      param.type = ResolveType(p.type);
      if (p.attrs.Has("in")) param.flags |= PARAMFLAG_FIN;
      if (p.attrs.Has("out")) param.flags |= PARAMFLAG_FOUT;
      if (p.attrs.Has("retval")) param.flags |= PARAMFLAG_FRETVAL;
      if (p.attrs.Has("optional")) param.flags |= PARAMFLAG_FOPT;
      // A parameter with no direction counts as in. This also covers a lone [retval]: it becomes
      // in, lacks out, and is refused a few lines below.
      if (!(param.flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) param.flags |= PARAMFLAG_FIN;
      // Tests only the outermost node. The imported IDispatch* resolves to VT_DISPATCH and is
      // refused as out, while IDispatch** has VT_PTR on top and passes.
      if ((param.flags & PARAMFLAG_FOUT) && lib_.typeNodes[param.type].vt != VT_PTR)
        throw CompileError(p.line, "out parameter " + p.name + " of " + m.name + " must be a pointer");
      if (param.flags & PARAMFLAG_FRETVAL) {
        if (!(param.flags & PARAMFLAG_FOUT)) throw CompileError(p.line, "retval parameter " + p.name + " must also be out");
        if (i + 1 != m.params.size()) throw CompileError(p.line, "retval parameter " + p.name + " must be the last parameter");
      }
      f.params.push_back(std::move(param));
    }
    // 0x7FFF is 32767, the largest count a signed 16-bit field can hold.
    if (f.params.size() > 0x7FFF) throw CompileError(m.line, "method " + m.name + " has too many parameters");
    return f;
  }

  // DISPIDs are unique per invoke kind: a property's get and put share one.
  void CheckMembers(const TypeDecl& d, const typelib::Type& type) {
    // Both maps keep the index of the first function with a key, so the message can name it.
    // d.methods[i] belongs to type.funcs[i] because both callers add one function per method in
    // order.
    std::map<std::pair<MEMBERID, int>, size_t> ids;
    std::map<std::pair<std::string, int>, size_t> names;
    for (size_t i = 0; i < type.funcs.size(); ++i) {
      const typelib::Function& f = type.funcs[i];
      auto [idIt, idFresh] = ids.emplace(std::make_pair(f.memid, static_cast<int>(f.invkind)), i);
      if (!idFresh)
        throw CompileError(d.methods[i].line, "DISPID " + std::to_string(f.memid) + " of " + f.name + " is already used by " +
                                                  type.funcs[idIt->second].name);
      // The invoke kind is part of this key as well, so a propget and a propput may share a name,
      // but two plain methods may not: there is no overloading.
      auto [nameIt, nameFresh] = names.emplace(std::make_pair(f.name, static_cast<int>(f.invkind)), i);
      if (!nameFresh) throw CompileError(d.methods[i].line, "method " + f.name + " of " + d.name + " is declared twice");
    }
  }

  void Interface(const TypeDecl& d) {
    CheckAttrs(d.attrs,
               {"uuid", "version", "helpstring", "helpcontext", "dual", "oleautomation", "dispatchable", "hidden", "restricted",
                "nonextensible"},
               "interface " + d.name);
    typelib::Type type;
    TypeHeader(d, &type, "interface");
    type.kind = TKIND_INTERFACE;
    const bool dual = d.attrs.Has("dual");
    // dual implies dispatchable, whether or not the source says so.
    if (dual) type.flags |= TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE;
    if (d.attrs.Has("oleautomation")) type.flags |= TYPEFLAG_FOLEAUTOMATION;
    if (d.attrs.Has("dispatchable")) type.flags |= TYPEFLAG_FDISPATCHABLE;

    if (d.base.empty()) throw CompileError(d.line, "interface " + d.name + " needs a base interface");
    const Named& base = Lookup(d.base, d.baseLine);
    if (base.kind != DeclKind::Interface) throw CompileError(d.baseLine, d.base + " is not an interface");
    // The size of the base vtable is needed below, so the base must be built already. An interface
    // that names itself as base is caught too, because its own index equals lib_.types.size() at
    // this moment.
    if (base.import == kNone && base.index >= lib_.types.size())
      throw CompileError(d.baseLine, "base interface " + d.base + " must be declared before " + d.name);
    // Refers into lib_.types, so nothing may be appended there before the last use of baseType.
    // Method adds only to refs and typeNodes.
    const typelib::Type& baseType = TypeOf(base);
    type.impls.push_back(typelib::Impl{RefTo(base, d.base), 0});
    // Must follow the push_back above, since DerivesFromDispatch reads the base from type.impls.
    if (dual && !DerivesFromDispatch(type)) throw CompileError(d.baseLine, "dual interface " + d.name + " must derive from IDispatch");

    // Counted in slots, not bytes, and including the inherited ones. On a base of 7 slots, three
    // methods take slots 7, 8 and 9 and the size becomes 10. The limit below keeps each slot
    // number within a SHORT.
    const uint32_t slots = baseType.vtableSize + static_cast<uint32_t>(d.methods.size());
    if (slots > 0x7FFF) throw CompileError(d.line, "interface " + d.name + " has too many methods");
    type.vtableSize = static_cast<WORD>(slots);
    for (size_t i = 0; i < d.methods.size(); ++i) {
      typelib::Function f = Method(d, d.methods[i], /*dispatch=*/false, dual);
      f.vtableSlot = static_cast<SHORT>(baseType.vtableSize + i);
      // Without an id the member id comes from the position among the interface's own methods: the
      // third one gets 0x60020002. Inserting or moving a method therefore changes the ids of those
      // after it.
      if (!d.methods[i].attrs.Has("id")) f.memid = static_cast<MEMBERID>(0x60020000 + i);
      type.funcs.push_back(std::move(f));
    }
    CheckMembers(d, type);
    lib_.types.push_back(std::move(type));
  }

  void Dispinterface(const TypeDecl& d) {
    CheckAttrs(d.attrs, {"uuid", "version", "helpstring", "helpcontext", "dispatchable", "hidden", "restricted", "nonextensible"},
               "dispinterface " + d.name);
    typelib::Type type;
    TypeHeader(d, &type, "dispinterface");
    type.kind = TKIND_DISPATCH;
    type.flags |= TYPEFLAG_FDISPATCHABLE;
    // Makes the import of stdole2.tlb necessary even if no method mentions IDispatch: without that
    // name Lookup throws and asks for the importlib.
    const Named& dispatch = Lookup("IDispatch", d.line);
    type.impls.push_back(typelib::Impl{RefTo(dispatch, "IDispatch"), 0});
    // Methods of a dispinterface are called through IDispatch::Invoke and take no slots of their
    // own, so the size stays that of IDispatch.
    type.vtableSize = TypeOf(dispatch).vtableSize;
    for (const MethodDecl& m : d.methods) type.funcs.push_back(Method(d, m, /*dispatch=*/true, /*dual=*/false));
    CheckMembers(d, type);
    lib_.types.push_back(std::move(type));
  }

  // Lists the interfaces in source order as impls. They may be declared after the coclass, since
  // Lookup and RefTo need only the declaration.
  void Coclass(const TypeDecl& d) {
    CheckAttrs(d.attrs,
               {"uuid", "version", "helpstring", "helpcontext", "noncreatable", "appobject", "aggregatable", "control", "hidden",
                "licensed", "restricted"},
               "coclass " + d.name);
    typelib::Type type;
    TypeHeader(d, &type, "coclass");
    type.kind = TKIND_COCLASS;
    // A coclass is creatable unless the source says otherwise; it is the one flag here set by a
    // missing attribute.
    if (!d.attrs.Has("noncreatable")) type.flags |= TYPEFLAG_FCANCREATE;
    if (d.attrs.Has("appobject")) type.flags |= TYPEFLAG_FAPPOBJECT;
    if (d.attrs.Has("aggregatable")) type.flags |= TYPEFLAG_FAGGREGATABLE;
    if (d.attrs.Has("licensed")) type.flags |= TYPEFLAG_FLICENSED;
    int defaults[2] = {0, 0};  // incoming, source
    std::set<std::string> seen;
    for (const CoclassItem& item : d.items) {
      CheckAttrs(item.attrs, {"default", "source", "restricted"}, "interface " + item.name + " of coclass " + d.name);
      const Named& n = Lookup(item.name, item.line);
      // The keyword written in the coclass must agree with how the type was declared.
      const DeclKind wanted = item.dispinterface ? DeclKind::Dispinterface : DeclKind::Interface;
      if (n.kind != wanted)
        throw CompileError(item.line, item.name + " is not " + (item.dispinterface ? "a dispinterface" : "an interface"));
      if (!seen.insert(item.name).second) throw CompileError(item.line, item.name + " is listed twice in coclass " + d.name);
      typelib::Impl impl{RefTo(n, item.name), 0};
      if (item.attrs.Has("default")) impl.flags |= IMPLTYPEFLAG_FDEFAULT;
      if (item.attrs.Has("source")) impl.flags |= IMPLTYPEFLAG_FSOURCE;
      if (item.attrs.Has("restricted")) impl.flags |= IMPLTYPEFLAG_FRESTRICTED;
      // The count goes up only for items marked default, because && skips the increment otherwise.
      // Incoming and source interfaces are counted apart, so one default of each is allowed.
      if ((impl.flags & IMPLTYPEFLAG_FDEFAULT) && ++defaults[item.attrs.Has("source") ? 1 : 0] > 1)
        throw CompileError(item.line, "coclass " + d.name + " has two default " +
                                          (item.attrs.Has("source") ? "source interfaces" : "interfaces"));
      type.impls.push_back(impl);
    }
    lib_.types.push_back(std::move(type));
  }

  void Enum(const TypeDecl& d) {
    CheckAttrs(d.attrs, {"uuid", "version", "helpstring", "helpcontext", "hidden", "restricted"}, "enumeration " + d.name);
    typelib::Type type;
    TypeHeader(d, &type, "enumeration");
    type.kind = TKIND_ENUM;
    // Value for an enumerator without one: after A = 5, B gets 6. Each stored value fits in 32
    // bits, so adding 1 cannot overflow the 64-bit type.
    int64_t next = 0;
    std::set<std::string> seen;
    const uint32_t i4 = Node(VT_I4);
    for (size_t i = 0; i < d.enumerators.size(); ++i) {
      const Enumerator& e = d.enumerators[i];
      if (!seen.insert(e.name).second) throw CompileError(e.line, "enumerator " + e.name + " is declared twice");
      int64_t value = e.value.value_or(next);
      // Hexadecimal constants above 0x7FFFFFFF stand for the negative 32-bit values they spell.
      if (value > INT32_MAX && value <= UINT32_MAX) value = static_cast<int32_t>(static_cast<uint32_t>(value));
      // The line above has already folded 0xFFFFFFFF to -1, so this refuses what is left: values
      // above UINT32_MAX or below INT32_MIN.
      if (value < INT32_MIN || value > INT32_MAX) throw CompileError(e.line, "value of " + e.name + " does not fit in 32 bits");
      typelib::Variable v;
      v.name = e.name;
      // The id comes from the position, not from the value: the second enumerator gets 0x40000001
      // whatever it stands for.
      v.memid = static_cast<MEMBERID>(0x40000000 + i);
      v.kind = VAR_CONST;
      v.type = i4;
      v.value = value;
      type.vars.push_back(std::move(v));
      next = value + 1;
    }
    lib_.types.push_back(std::move(type));
  }

  const LibraryDecl& decl_;
  typelib::Library lib_;
  // Index of stdole2 in lib_.imports. While it is kNone, DeclareNames adds no imported names.
  uint32_t stdoleImport_ = kNone;
  std::map<std::string, Named> names_;
};

}  // namespace

// Each call uses a fresh Builder, so no names, references or nodes carry over from one library to
// the next.
typelib::Library BuildLibrary(const LibraryDecl& decl) { return Builder(decl).Build(); }
