/*
 * Walks a type library through ITypeLib and ITypeInfo and builds one JSON tree, which becomes text
 * only at the end. LibraryToJson writes the library attributes and then asks Type for each type;
 * Type in turn gathers base types, functions and variables, which share the helpers that spell out
 * enum values, bit masks and type descriptions. Descriptors handed out by the COM calls are
 * borrowed, so their contents are copied into JSON before the matching Release call. Keys keep
 * insertion order, so moving an assignment changes the layout that readers of the output see.
 */
#include "tools/typelib/library_json.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com/com_ptr.h"

namespace {

// Keys stay in the order they are written: the output is read by people as well as by scripts.
using Json = nlohmann::ordered_json;

// Keeps an absent string apart from an empty one: a null BSTR becomes JSON null, a non-null BSTR
// of length zero becomes "".
Json OptString(BSTR b) { return b ? Json(WideToUtf8(BstrView(b))) : Json(nullptr); }

// Names come out in table order, not in the order of the bits. Each match is cleared from value,
// so what is left at the end is exactly the bits the table lacks. With the function flag table,
// 0x45 gives "restricted" (0x1), "hidden" (0x40) and then "0x4". Zero gives an empty list.
std::vector<std::string> FlagNames(unsigned value, const std::vector<std::pair<unsigned, const char*>>& names) {
  std::vector<std::string> out;
  for (auto [bit, name] : names) {
    if (value & bit) {
      out.push_back(name);
      value &= ~bit;
    }
  }
  // Unnamed bits are reported together as one hex number, so no set bit is lost. The longest text,
  // "0x" with eight digits and the terminator, takes 11 of the 16 bytes.
  if (value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", value);
    out.push_back(buf);
  }
  return out;
}

// The enum value is the index, so the table must follow the order of TYPEKIND from TKIND_ENUM = 0
// to TKIND_UNION = 7. Values outside that range get the "?" name instead of reading past the
// table.
const char* KindName(TYPEKIND k) {
  static const char* const kNames[] = {"TKIND_ENUM",     "TKIND_RECORD",  "TKIND_MODULE", "TKIND_INTERFACE",
                                       "TKIND_DISPATCH", "TKIND_COCLASS", "TKIND_ALIAS",  "TKIND_UNION"};
  return k >= 0 && k <= TKIND_UNION ? kNames[k] : "TKIND_?";
}

// Indexed by value like KindName, from FUNC_VIRTUAL = 0 to FUNC_DISPATCH = 4.
const char* FuncKindName(FUNCKIND k) {
  static const char* const kNames[] = {"FUNC_VIRTUAL", "FUNC_PUREVIRTUAL", "FUNC_NONVIRTUAL", "FUNC_STATIC", "FUNC_DISPATCH"};
  return k >= 0 && k <= FUNC_DISPATCH ? kNames[k] : "FUNC_?";
}

// A switch rather than a table, because INVOKEKIND values are the separate bits 1, 2, 4 and 8 and
// not consecutive numbers.
const char* InvokeKindName(INVOKEKIND k) {
  switch (k) {
    case INVOKE_FUNC: return "INVOKE_FUNC";
    case INVOKE_PROPERTYGET: return "INVOKE_PROPERTYGET";
    case INVOKE_PROPERTYPUT: return "INVOKE_PROPERTYPUT";
    case INVOKE_PROPERTYPUTREF: return "INVOKE_PROPERTYPUTREF";
  }
  return "INVOKE_?";
}

// MEMBERID_NIL asks for the documentation of the type itself rather than of one of its members.
std::string Name(ITypeInfo* info) {
  BStr name;
  info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
  return WideToUtf8(name.view());
}

// Indexed by VARTYPE, 0 to 31. The number 15 has no VARTYPE, and its "VT_15" entry holds the place
// so that VT_I1 stays at index 16. Larger values are written as numbers: 36 gives "VT_36".
std::string VtName(VARTYPE vt) {
  static const char* const kNames[] = {
      "VT_EMPTY", "VT_NULL", "VT_I2",   "VT_I4",    "VT_R4",       "VT_R8",      "VT_CY",      "VT_DATE",
      "VT_BSTR",  "VT_DISPATCH", "VT_ERROR", "VT_BOOL", "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL", "VT_15",
      "VT_I1",    "VT_UI1",  "VT_UI2",  "VT_UI4",   "VT_I8",       "VT_UI8",     "VT_INT",     "VT_UINT",
      "VT_VOID",  "VT_HRESULT", "VT_PTR", "VT_SAFEARRAY", "VT_CARRAY", "VT_USERDEFINED", "VT_LPSTR", "VT_LPWSTR"};
  return vt < sizeof kNames / sizeof kNames[0] ? kNames[vt] : "VT_" + std::to_string(vt);
}

// "VT_PTR->VT_VARIANT", "VT_USERDEFINED(FieldNumbers)".
std::string TypeText(ITypeInfo* owner, const TYPEDESC& t) {
  // The tag in vt decides which member of the TYPEDESC union may be read: lptdesc for pointers and
  // safe arrays, hreftype for user-defined types. Other tags, VT_CARRAY among them, yield just
  // their name. A pointer to a user-defined Mode recurses once and gives
  // "VT_PTR->VT_USERDEFINED(Mode)".
  std::string text = VtName(t.vt);
  if ((t.vt == VT_PTR || t.vt == VT_SAFEARRAY) && t.lptdesc) return text + "->" + TypeText(owner, *t.lptdesc);
  if (t.vt == VT_USERDEFINED) {
    // An hreftype has meaning only to the ITypeInfo it came from, which is why owner is passed
    // unchanged through the recursion. A reference that does not resolve prints "?" in the
    // brackets and the rest of the output goes on.
    ComPtr<ITypeInfo> ref;
    text += "(" + (SUCCEEDED(owner->GetRefTypeInfo(t.hreftype, ref.put())) ? Name(ref.get()) : std::string("?")) + ")";
  }
  return text;
}

std::string GuidText(const GUID& g) { return GuidToString(g); }

// The order of this table is the order in the output. A value of 0x1140 gives "dual" (0x40),
// "oleautomation" (0x100) and "dispatchable" (0x1000).
std::vector<std::string> TypeFlagNames(WORD f) {
  return FlagNames(f, {{TYPEFLAG_FAPPOBJECT, "appobject"},
                       {TYPEFLAG_FCANCREATE, "cancreate"},
                       {TYPEFLAG_FLICENSED, "licensed"},
                       {TYPEFLAG_FPREDECLID, "predeclid"},
                       {TYPEFLAG_FHIDDEN, "hidden"},
                       {TYPEFLAG_FCONTROL, "control"},
                       {TYPEFLAG_FDUAL, "dual"},
                       {TYPEFLAG_FNONEXTENSIBLE, "nonextensible"},
                       {TYPEFLAG_FOLEAUTOMATION, "oleautomation"},
                       {TYPEFLAG_FRESTRICTED, "restricted"},
                       {TYPEFLAG_FAGGREGATABLE, "aggregatable"},
                       {TYPEFLAG_FREPLACEABLE, "replaceable"},
                       {TYPEFLAG_FDISPATCHABLE, "dispatchable"}});
}

Json Functions(ITypeInfo* info, const TYPEATTR* attr) {
  Json functions = Json::array();
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    // GetNames puts the function's own name first and the parameter names after it, hence one
    // element more than cParams. The strings it returns belong to the caller.
    std::vector<BSTR> names(static_cast<size_t>(f->cParams) + 1, nullptr);
    UINT count = 0;
    info->GetNames(f->memid, names.data(), static_cast<UINT>(names.size()), &count);
    BStr doc;
    DWORD context = 0;
    info->GetDocumentation(f->memid, nullptr, doc.put(), &context, nullptr);
    Json function;
    function["name"] = count ? WideToUtf8(BstrView(names[0])) : "?";
    function["dispid"] = f->memid;
    // Written as the descriptor holds it, without scaling, and meant to be read against the
    // vtableSlots values of the type.
    function["vtableSlot"] = f->oVft;
    function["funcKind"] = FuncKindName(f->funckind);
    function["invokeKind"] = InvokeKindName(f->invkind);
    function["callConv"] = f->callconv == CC_STDCALL ? "CC_STDCALL" : f->callconv == CC_CDECL ? "CC_CDECL" : "CC_?";
    function["returns"] = TypeText(info, f->elemdescFunc.tdesc);
    function["flags"] =
        FlagNames(f->wFuncFlags, {{FUNCFLAG_FRESTRICTED, "restricted"}, {FUNCFLAG_FSOURCE, "source"}, {FUNCFLAG_FHIDDEN, "hidden"}});
    function["helpString"] = OptString(doc.get());
    function["helpContext"] = context;
    Json parameters = Json::array();
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      Json parameter;
      // Parameter p is named by names[p + 1], and count may fall short of the parameter total.
      // With three parameters and a count of 3, p = 2 tests 3 < 3 and gets "?".
      parameter["name"] = static_cast<UINT>(p) + 1 < count ? WideToUtf8(BstrView(names[static_cast<size_t>(p) + 1])) : "?";
      parameter["type"] = TypeText(info, e.tdesc);
      parameter["flags"] = FlagNames(e.paramdesc.wParamFlags, {{PARAMFLAG_FIN, "in"},
                                                               {PARAMFLAG_FOUT, "out"},
                                                               {PARAMFLAG_FLCID, "lcid"},
                                                               {PARAMFLAG_FRETVAL, "retval"},
                                                               {PARAMFLAG_FOPT, "optional"}});
      parameters.push_back(std::move(parameter));
    }
    function["parameters"] = std::move(parameters);
    functions.push_back(std::move(function));
    // Only the first count elements were filled in. They are freed here, after the last parameter
    // name has been converted, and the descriptor goes back to the same ITypeInfo that supplied
    // it.
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    info->ReleaseFuncDesc(f);
  }
  return functions;
}

Json Variables(ITypeInfo* info, const TYPEATTR* attr) {
  Json variables = Json::array();
  for (UINT i = 0; i < attr->cVars; ++i) {
    VARDESC* v = nullptr;
    if (FAILED(info->GetVarDesc(i, &v))) continue;
    BStr name, doc;
    info->GetDocumentation(v->memid, name.put(), doc.put(), nullptr, nullptr);
    Json variable;
    variable["name"] = WideToUtf8(name.view());
    variable["memberId"] = v->memid;
    variable["varKind"] = v->varkind == VAR_CONST ? "VAR_CONST" : v->varkind == VAR_DISPATCH ? "VAR_DISPATCH" : "VAR_?";
    variable["type"] = TypeText(info, v->elemdescVar.tdesc);
    // Only 32-bit and 64-bit signed integer values are written as numbers. Any other case, such as
    // a VT_BSTR constant, gives null, so the "value" key is present for each variable listed.
    if (v->lpvarValue && v->lpvarValue->vt == VT_I4) variable["value"] = v->lpvarValue->lVal;
    else if (v->lpvarValue && v->lpvarValue->vt == VT_I8) variable["value"] = v->lpvarValue->llVal;
    else variable["value"] = nullptr;
    variable["helpString"] = OptString(doc.get());
    variables.push_back(std::move(variable));
    info->ReleaseVarDesc(v);
  }
  return variables;
}

Json ImplTypes(ITypeInfo* info, const TYPEATTR* attr) {
  Json implTypes = Json::array();
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT flags = 0;
    ComPtr<ITypeInfo> target;
    // An entry without a reference handle is left out altogether, whereas one whose handle does
    // not resolve stays in the list with a null name, its flags, and no "library" or "guid" key.
    if (FAILED(info->GetRefTypeOfImplType(i, &ref))) continue;
    info->GetImplTypeFlags(i, &flags);
    Json implType;
    if (SUCCEEDED(info->GetRefTypeInfo(ref, target.put()))) {
      ComPtr<ITypeLib> owner;
      target->GetContainingTypeLib(owner.put(), nullptr);
      BStr libName;
      // The index -1 selects the library itself, so this is the name of the library that defines
      // the base type, which may differ from the one being printed.
      if (owner) owner->GetDocumentation(-1, libName.put(), nullptr, nullptr, nullptr);
      TYPEATTR* ta = nullptr;
      target->GetTypeAttr(&ta);
      implType["name"] = Name(target.get());
      implType["library"] = WideToUtf8(libName.view());
      implType["guid"] = GuidText(ta->guid);
      target->ReleaseTypeAttr(ta);
    } else {
      implType["name"] = nullptr;
    }
    implType["flags"] = FlagNames(static_cast<unsigned>(flags), {{IMPLTYPEFLAG_FDEFAULT, "default"},
                                                                {IMPLTYPEFLAG_FSOURCE, "source"},
                                                                {IMPLTYPEFLAG_FRESTRICTED, "restricted"}});
    implTypes.push_back(std::move(implType));
  }
  return implTypes;
}

// Returns nullopt when the attributes can't be read, and the caller then omits the type. The
// attributes stay borrowed until the end because the three list builders take their loop counts
// from them.
std::optional<Json> Type(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return std::nullopt;
  BStr name, doc;
  DWORD context = 0;
  info->GetDocumentation(MEMBERID_NIL, name.put(), doc.put(), &context, nullptr);
  Json type;
  type["name"] = WideToUtf8(name.view());
  type["kind"] = KindName(attr->typekind);
  type["guid"] = GuidText(attr->guid);
  type["version"] = std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum);
  type["flags"] = TypeFlagNames(attr->wTypeFlags);
  type["helpString"] = OptString(doc.get());
  type["helpContext"] = context;
  // Other kinds, such as enums and coclasses, do not get this key at all.
  if (attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH) type["vtableSlots"] = attr->cbSizeVft;
  type["implTypes"] = ImplTypes(info, attr);
  // The interface view of a dual interface, whose vtable the functions' slots index.
  HREFTYPE view = 0;
  ComPtr<ITypeInfo> iface;
  // Index -1 is the special request for the other half of a dual interface. It fails for types
  // that have none, and then "interfaceView" is simply absent.
  if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &view)) && SUCCEEDED(info->GetRefTypeInfo(view, iface.put()))) {
    TYPEATTR* ia = nullptr;
    iface->GetTypeAttr(&ia);
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    type["interfaceView"] = Json{{"kind", KindName(ia->typekind)}, {"vtableSlots", ia->cbSizeVft}};
    iface->ReleaseTypeAttr(ia);
  }
  type["functions"] = Functions(info, attr);
  type["variables"] = Variables(info, attr);
  info->ReleaseTypeAttr(attr);
  return type;
}

}  // namespace

std::string LibraryToJson(ITypeLib* lib) {
  TLIBATTR* attr = nullptr;
  lib->GetLibAttr(&attr);
  BStr name, doc, file;
  DWORD context = 0;
  lib->GetDocumentation(-1, name.put(), doc.put(), &context, file.put());
  Json library;
  library["name"] = WideToUtf8(name.view());
  library["helpString"] = OptString(doc.get());
  library["guid"] = GuidText(attr->guid);
  library["version"] = std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum);
  char lcid[16];
  // The locale is written as a hex string, so 1033 appears as "0x409".
  std::snprintf(lcid, sizeof lcid, "0x%X", attr->lcid);
  library["lcid"] = lcid;
  static const char* const kSys[] = {"SYS_WIN16", "SYS_WIN32", "SYS_MAC", "SYS_WIN64"};
  // Another table indexed by enum value, from SYS_WIN16 = 0 to SYS_WIN64 = 3.
  library["syskind"] = attr->syskind >= 0 && attr->syskind <= SYS_WIN64 ? kSys[attr->syskind] : "SYS_?";
  library["flags"] =
      FlagNames(attr->wLibFlags, {{LIBFLAG_FRESTRICTED, "restricted"}, {LIBFLAG_FCONTROL, "control"}, {LIBFLAG_FHIDDEN, "hidden"}});
  library["helpFile"] = OptString(file.get());
  library["helpContext"] = context;
  lib->ReleaseTLibAttr(attr);
  Json types = Json::array();
  // Types keep the library's order, but one that can't be loaded or described is skipped, so a
  // position in the array equals the library index only when none failed.
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ComPtr<ITypeInfo> info;
    if (SUCCEEDED(lib->GetTypeInfo(i, info.put())))
      if (std::optional<Json> type = Type(info.get())) types.push_back(std::move(*type));
  }
  Json root;
  root["library"] = std::move(library);
  root["types"] = std::move(types);
  // Text that is not UTF-8 is replaced rather than refused: the browser shows what it can.
  return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
