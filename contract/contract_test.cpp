// The two contracts as the loaded type libraries and the generated headers present them. Every
// identifier and value of the contracts is one named row; the rows are compared with a flat
// description ("IPartServer.GetPart.params" -> "...") read back through ITypeLib / ITypeInfo.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "contract/Oskarn_TLB.h"
#include "contract/Vantoro_TLB.h"
#include "platform/automation/type_lib.h"

namespace {

// A null BSTR gets a text of its own, so a row can tell a string that was not set from an empty
// one. The rows for lib.helpfile and FieldNumbers.doc expect "<null>".
std::string Str(BSTR b) { return b ? WideToUtf8(BstrView(b)) : "<null>"; }

// The longest result is "0x" with eight digits and the terminator, 11 characters, so the buffer of
// 16 holds any 32-bit value.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Names a type as the rows spell it. A pointer is followed to what it points at, so a pointer to
// VARIANT becomes "VT_PTR->VT_VARIANT". A type missing from the table is shown by its number, such
// as "vt 29", so a mismatch still tells what was found.
std::string TypeName(const TYPEDESC& t) {
  static const std::map<VARTYPE, std::string> kNames = {
      {VT_I4, "VT_I4"},     {VT_BSTR, "VT_BSTR"},       {VT_VARIANT, "VT_VARIANT"}, {VT_BOOL, "VT_BOOL"},
      {VT_HRESULT, "VT_HRESULT"}, {VT_VOID, "VT_VOID"}, {VT_UI4, "VT_UI4"},         {VT_UINT, "VT_UINT"},
  };
  // lptdesc shares a union with other members and is meaningful here only because vt is VT_PTR.
  if (t.vt == VT_PTR) return t.lptdesc ? "VT_PTR->" + TypeName(*t.lptdesc) : "VT_PTR->?";
  auto it = kNames.find(t.vt);
  return it == kNames.end() ? "vt " + std::to_string(t.vt) : it->second;
}

// Spells a bit mask as names joined by "|". The order of names decides the order of the text, so
// reordering a table changes what the rows must expect. A parameter mask of 0xA gives
// "out|retval", 0x21 gives "in|0x20" because 0x20 has no name in that table, and 0 gives "none".
std::string Flags(unsigned value, const std::vector<std::pair<unsigned, const char*>>& names) {
  std::string out;
  for (auto [bit, name] : names) {
    if (value & bit) {
      out += out.empty() ? "" : "|";
      out += name;
      // Clearing the bit leaves only the unnamed ones in value for the end.
      value &= ~bit;
    }
  }
  // Unnamed bits are printed in hex and not dropped, so an unexpected flag makes its row fail.
  if (value) out += (out.empty() ? "" : "|") + Hex(value);
  return out.empty() ? "none" : out;
}

// A dual Automation interface has 0x40, 0x100 and 0x1000 set, 0x1140 together, and reads
// "dual|oleautomation|dispatchable". A flag without an entry here, such as TYPEFLAG_FLICENSED,
// comes out as its hex value, 0x4.
std::string TypeFlags(WORD f) {
  return Flags(f, {{TYPEFLAG_FAPPOBJECT, "appobject"},
                   {TYPEFLAG_FCANCREATE, "cancreate"},
                   {TYPEFLAG_FCONTROL, "control"},
                   {TYPEFLAG_FHIDDEN, "hidden"},
                   {TYPEFLAG_FDUAL, "dual"},
                   {TYPEFLAG_FNONEXTENSIBLE, "nonextensible"},
                   {TYPEFLAG_FOLEAUTOMATION, "oleautomation"},
                   {TYPEFLAG_FRESTRICTED, "restricted"},
                   {TYPEFLAG_FAGGREGATABLE, "aggregatable"},
                   {TYPEFLAG_FDISPATCHABLE, "dispatchable"}});
}

std::string ParamFlags(USHORT f) {
  return Flags(f, {{PARAMFLAG_FIN, "in"}, {PARAMFLAG_FOUT, "out"}, {PARAMFLAG_FRETVAL, "retval"}, {PARAMFLAG_FOPT, "opt"}});
}

// The coclass's event interface carries both bits, 3, and reads "default|source"; an interface
// with neither reads "none".
std::string ImplFlags(INT f) {
  return Flags(static_cast<unsigned>(f), {{IMPLTYPEFLAG_FDEFAULT, "default"}, {IMPLTYPEFLAG_FSOURCE, "source"}});
}

// Kinds the rows do not use come back as a number, so a wrong kind is reported with its value.
std::string KindName(TYPEKIND k) {
  switch (k) {
    case TKIND_ENUM: return "TKIND_ENUM";
    case TKIND_INTERFACE: return "TKIND_INTERFACE";
    case TKIND_DISPATCH: return "TKIND_DISPATCH";
    case TKIND_COCLASS: return "TKIND_COCLASS";
    default: return "kind " + std::to_string(k);
  }
}

// The two views of a dual interface differ here: the dispatch view's functions are FUNC_DISPATCH,
// the interface view's FUNC_PUREVIRTUAL.
std::string FuncKindName(FUNCKIND k) {
  switch (k) {
    case FUNC_PUREVIRTUAL: return "FUNC_PUREVIRTUAL";
    case FUNC_DISPATCH: return "FUNC_DISPATCH";
    default: return "funckind " + std::to_string(k);
  }
}

using Description = std::map<std::string, std::string>;

// The name of a referenced type with its library: "stdole2.IDispatch".
std::string RefName(ITypeInfo* info, HREFTYPE ref) {
  ComPtr<ITypeInfo> target;
  // A reference that cannot be resolved becomes a marker text, so the row concerned fails and the
  // rest of the description is still built.
  if (FAILED(info->GetRefTypeInfo(ref, target.put()))) return "<unresolved>";
  BStr name;
  target->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
  ComPtr<ITypeLib> lib;
  UINT index = 0;
  target->GetContainingTypeLib(lib.put(), &index);
  BStr libName;
  // Index -1 asks for the library's own name and not that of one of its types. With it, a row can
  // tell an imported base, "stdole2.IDispatch", from one in the same library,
  // "Vantoro.IPartServer".
  lib->GetDocumentation(-1, libName.put(), nullptr, nullptr, nullptr);
  return libName.ansi() + "." + name.ansi();
}

// Writes every fact about one type under `prefix`.
void DescribeType(ITypeInfo* info, const std::string& prefix, Description* d) {
  // The results go out through d because the ASSERT macros return without a value and so need a
  // void function. A failed ASSERT ends the description of this type only; facts already written
  // stay in d.
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  BStr name, doc, file;
  // Starts at a value the rows do not expect, so a help context of 0 shows that the call wrote it.
  DWORD context = 99;
  info->GetDocumentation(MEMBERID_NIL, name.put(), doc.put(), &context, file.put());
  (*d)[prefix + ".name"] = Str(name.get());
  (*d)[prefix + ".doc"] = Str(doc.get());
  (*d)[prefix + ".helpcontext"] = std::to_string(context);
  (*d)[prefix + ".helpfile"] = Str(file.get());
  (*d)[prefix + ".kind"] = KindName(attr->typekind);
  (*d)[prefix + ".guid"] = GuidToString(attr->guid);
  (*d)[prefix + ".flags"] = TypeFlags(attr->wTypeFlags);
  (*d)[prefix + ".version"] = std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum);
  (*d)[prefix + ".funcs"] = std::to_string(attr->cFuncs);
  (*d)[prefix + ".vars"] = std::to_string(attr->cVars);
  (*d)[prefix + ".vtable"] = std::to_string(attr->cbSizeVft);
  (*d)[prefix + ".impls"] = std::to_string(attr->cImplTypes);
  // Numbered from 0 in library order. For an interface, impl0 is its base; for a coclass, the
  // entries are the interfaces it offers, with their default and source flags.
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT flags = 0;
    ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
    info->GetImplTypeFlags(i, &flags);
    (*d)[prefix + ".impl" + std::to_string(i)] = RefName(info, ref) + " " + ImplFlags(flags);
  }
  // A function is entered twice: by index, which pins the order (IPartServer.func0 is GetAll), and
  // by name, which holds its details (IPartServer.GetAll.memid is 1). Two functions of the same
  // name in one type would share the second set of keys, and the later would overwrite the
  // earlier.
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
    // GetNames puts the function's name first and the parameters' names after it, so 16 entries
    // are enough for 15 parameters.
    BSTR names[16] = {};
    UINT count = 0;
    ASSERT_EQ(info->GetNames(f->memid, names, 16, &count), S_OK);
    const std::string fp = prefix + "." + Str(names[0]);
    (*d)[prefix + ".func" + std::to_string(i)] = Str(names[0]);
    (*d)[fp + ".memid"] = std::to_string(f->memid);
    (*d)[fp + ".slot"] = std::to_string(f->oVft);
    (*d)[fp + ".funckind"] = FuncKindName(f->funckind);
    (*d)[fp + ".invkind"] = f->invkind == INVOKE_FUNC ? "INVOKE_FUNC" : std::to_string(f->invkind);
    (*d)[fp + ".callconv"] = f->callconv == CC_STDCALL ? "CC_STDCALL" : std::to_string(f->callconv);
    (*d)[fp + ".result"] = TypeName(f->elemdescFunc.tdesc);
    std::string params;
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      // Parameter p has its name at p + 1. Where the library gives fewer names than parameters,
      // "?" stands in, which also keeps the read within the entries that were filled. GetAll comes
      // out as "varFields VT_VARIANT in, Value VT_PTR->VT_VARIANT out|retval".
      params += (p ? ", " : "") + (static_cast<UINT>(p + 1) < count ? Str(names[p + 1]) : std::string("?")) + " " +
                TypeName(e.tdesc) + " " + ParamFlags(e.paramdesc.wParamFlags);
    }
    (*d)[fp + ".params"] = params.empty() ? "none" : params;
    // The caller owns the strings from GetNames, and a plain BSTR array frees nothing itself. By
    // now their text has been copied into the map.
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    // A description goes back to the ITypeInfo that handed it out; it must not be read after this
    // line.
    info->ReleaseFuncDesc(f);
  }
  // Enumeration constants, one text for each: the fourth of FieldNumbers gives "fnOnHand = 3 VT_I4
  // VAR_CONST". A value that is absent or not VT_I4 shows as "?", so it cannot match a row.
  for (UINT i = 0; i < attr->cVars; ++i) {
    VARDESC* v = nullptr;
    ASSERT_EQ(info->GetVarDesc(i, &v), S_OK);
    BStr varName;
    info->GetDocumentation(v->memid, varName.put(), nullptr, nullptr, nullptr);
    std::string value = v->lpvarValue && v->lpvarValue->vt == VT_I4 ? std::to_string(v->lpvarValue->lVal) + " VT_I4" : "?";
    (*d)[prefix + ".var" + std::to_string(i)] = varName.ansi() + " = " + value + (v->varkind == VAR_CONST ? " VAR_CONST" : " ?");
    info->ReleaseVarDesc(v);
  }
  info->ReleaseTypeAttr(attr);
}

// Flattens a library into one map: its own attributes under "lib.", the type order under "type0"
// and up, and the facts of a type under its name. It returns a value, so its checks are EXPECT and
// a failed one does not stop it.
Description Describe(ITypeLib* lib) {
  Description d;
  TLIBATTR* attr = nullptr;
  EXPECT_EQ(lib->GetLibAttr(&attr), S_OK);
  BStr name, doc, file;
  DWORD context = 99;
  lib->GetDocumentation(-1, name.put(), doc.put(), &context, file.put());
  d["lib.name"] = Str(name.get());
  d["lib.doc"] = Str(doc.get());
  d["lib.helpcontext"] = std::to_string(context);
  d["lib.helpfile"] = Str(file.get());
  d["lib.guid"] = GuidToString(attr->guid);
  d["lib.version"] = std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum);
  // In hex, the form in which the rows give the locale: 0x409.
  d["lib.lcid"] = Hex(attr->lcid);
  d["lib.syskind"] = attr->syskind == SYS_WIN32 ? "SYS_WIN32" : std::to_string(attr->syskind);
  d["lib.flags"] = std::to_string(attr->wLibFlags);
  lib->ReleaseTLibAttr(attr);
  d["lib.types"] = std::to_string(lib->GetTypeInfoCount());
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    // Declared inside the loop, so the reference is dropped before the next type is read. One kept
    // beyond this function would make the release count in LoadAndDescribe fail.
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(lib->GetTypeInfo(i, info.put()), S_OK);
    BStr typeName;
    info->GetDocumentation(MEMBERID_NIL, typeName.put(), nullptr, nullptr, nullptr);
    d["type" + std::to_string(i)] = typeName.ansi();
    DescribeType(info.get(), typeName.ansi(), &d);
    // A dual interface's entry is its dispatch view; the interface view hangs off index -1.
    HREFTYPE view = 0;
    // Where the type has no second view the call fails and the block is skipped. Where it has one,
    // its facts go under a separate prefix, as in "IPartServer(interface).GetAll.slot", because
    // both views have the same name and GUID.
    if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &view))) {
      ComPtr<ITypeInfo> iface;
      EXPECT_EQ(info->GetRefTypeInfo(view, iface.put()), S_OK);
      DescribeType(iface.get(), typeName.ansi() + "(interface)", &d);
      // The base of the dual interface, IDispatch, with its own base and library.
      HREFTYPE baseRef = 0;
      // Implemented type 0 of an interface is what it derives from: IDispatch for IPartServer,
      // IPartServer for IPartServer2.
      iface->GetRefTypeOfImplType(0, &baseRef);
      ComPtr<ITypeInfo> base;
      iface->GetRefTypeInfo(baseRef, base.put());
      BStr baseName;
      base->GetDocumentation(MEMBERID_NIL, baseName.put(), nullptr, nullptr, nullptr);
      // A dual interface deriving from another of the library is described by that one's entry.
      if (baseName.ansi() != "IDispatch") continue;
      // The key is fixed and not built from the interface's name, so a further interface deriving
      // straight from IDispatch would write the same entries again.
      DescribeType(base.get(), "stdole2.IDispatch", &d);
      ComPtr<ITypeLib> stdole;
      // The index is not wanted, so null is passed for it. The library found here is the one the
      // base really resolves to, which is how the rows check the import's GUID and version.
      base->GetContainingTypeLib(stdole.put(), nullptr);
      TLIBATTR* sa = nullptr;
      stdole->GetLibAttr(&sa);
      d["stdole2.guid"] = GuidToString(sa->guid);
      d["stdole2.version"] = std::to_string(sa->wMajorVerNum) + "." + std::to_string(sa->wMinorVerNum);
      stdole->ReleaseTLibAttr(sa);
    }
  }
  return d;
}

struct Row {
  const char* key;
  const char* expected;
};

// Checks in one direction: a row without an entry fails as "<missing>", but an entry without a row
// goes unnoticed. That is why the tables also hold counts such as lib.types and IPartServer.funcs,
// which fail when something is added. EXPECT lets one run report every row that differs.
void CheckRows(const Description& d, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto it = d.find(row.key);
    const std::string actual = it == d.end() ? "<missing>" : it->second;
    EXPECT_EQ(actual, row.expected) << "row " << row.key << ": expected \"" << row.expected << "\", actual \"" << actual << "\"";
  }
}

// Slots and vtable sizes count entries, not bytes. IUnknown has 3 and IDispatch adds 4, so
// IPartServer's six methods take slots 7 to 12 and its size is 13. IPartServer2 adds four in slots
// 13 to 16, which makes 17, while its funcs row counts only those four. Its DISPIDs go on from 6
// in the same way, 7 to 10. A new method must extend slot, size and count together.
const std::vector<Row> kVantoroRows = {
    // Library attributes.
    {"lib.name", "Vantoro"},
    {"lib.doc", "Vantoro Library"},
    {"lib.guid", "{046CB030-4824-11D3-B83F-0040F67455FE}"},
    {"lib.version", "1.1"},
    {"lib.lcid", "0x409"},
    {"lib.syskind", "SYS_WIN32"},
    {"lib.flags", "0"},
    {"lib.helpfile", "<null>"},
    {"lib.helpcontext", "0"},
    // The five type descriptions, in order: the second interface comes last, so every index an
    // older reader knows still names the same type.
    {"lib.types", "5"},
    {"type0", "IPartServer"},
    {"type1", "IPartServerEvents"},
    {"type2", "PartServer"},
    {"type3", "FieldNumbers"},
    {"type4", "IPartServer2"},
    // IPartServer: the library entry is the dispatch view of the dual interface.
    {"IPartServer.kind", "TKIND_DISPATCH"},
    {"IPartServer.guid", "{046CB031-4824-11D3-B83F-0040F67455FE}"},
    {"IPartServer.doc", "Dispatch interface for PartServer Object"},
    {"IPartServer.flags", "dual|oleautomation|dispatchable"},
    {"IPartServer.version", "1.0"},
    {"IPartServer.helpcontext", "0"},
    {"IPartServer.impls", "1"},
    {"IPartServer.impl0", "stdole2.IDispatch none"},
    {"IPartServer.funcs", "6"},
    {"IPartServer.vtable", "13"},
    {"IPartServer.func0", "GetAll"},
    {"IPartServer.func1", "GetPart"},
    {"IPartServer.func2", "AddPart"},
    {"IPartServer.func3", "DeletePart"},
    {"IPartServer.func4", "ModifyPart"},
    {"IPartServer.func5", "UsePart"},
    {"IPartServer.GetAll.memid", "1"},
    {"IPartServer.GetAll.slot", "7"},
    {"IPartServer.GetAll.funckind", "FUNC_DISPATCH"},
    {"IPartServer.GetAll.result", "VT_HRESULT"},
    {"IPartServer.GetAll.params", "varFields VT_VARIANT in, Value VT_PTR->VT_VARIANT out|retval"},
    {"IPartServer.GetPart.memid", "2"},
    {"IPartServer.GetPart.slot", "8"},
    {"IPartServer.GetPart.params", "PartNumber VT_BSTR in, varFields VT_VARIANT in, Value VT_PTR->VT_VARIANT out|retval"},
    {"IPartServer.AddPart.memid", "3"},
    {"IPartServer.AddPart.slot", "9"},
    {"IPartServer.AddPart.params", "varFields VT_VARIANT in, varValues VT_VARIANT in"},
    {"IPartServer.DeletePart.memid", "4"},
    {"IPartServer.DeletePart.slot", "10"},
    {"IPartServer.DeletePart.params", "PartNumber VT_BSTR in"},
    {"IPartServer.ModifyPart.memid", "5"},
    {"IPartServer.ModifyPart.slot", "11"},
    {"IPartServer.ModifyPart.params", "PartNumber VT_BSTR in, varFields VT_VARIANT in, varValues VT_VARIANT in"},
    {"IPartServer.UsePart.memid", "6"},
    {"IPartServer.UsePart.slot", "12"},
    {"IPartServer.UsePart.result", "VT_HRESULT"},
    {"IPartServer.UsePart.callconv", "CC_STDCALL"},
    {"IPartServer.UsePart.invkind", "INVOKE_FUNC"},
    {"IPartServer.UsePart.params", "PartNumber VT_BSTR in, Quantity VT_I4 in"},
    // Its interface view: the vtable description.
    {"IPartServer(interface).kind", "TKIND_INTERFACE"},
    {"IPartServer(interface).guid", "{046CB031-4824-11D3-B83F-0040F67455FE}"},
    {"IPartServer(interface).flags", "dual|oleautomation|dispatchable"},
    {"IPartServer(interface).impl0", "stdole2.IDispatch none"},
    {"IPartServer(interface).GetAll.funckind", "FUNC_PUREVIRTUAL"},
    {"IPartServer(interface).GetAll.slot", "7"},
    {"IPartServer(interface).UsePart.slot", "12"},
    {"IPartServer(interface).GetPart.params",
     "PartNumber VT_BSTR in, varFields VT_VARIANT in, Value VT_PTR->VT_VARIANT out|retval"},
    // IPartServer2: a dual interface of its own beside the first, which it derives from; the
    // first interface's members keep their DISPIDs and slots, the new ones follow.
    {"IPartServer2.kind", "TKIND_DISPATCH"},
    {"IPartServer2.guid", "{046CB039-4824-11D3-B83F-0040F67455FE}"},
    {"IPartServer2.flags", "dual|oleautomation|dispatchable"},
    {"IPartServer2.version", "1.1"},
    {"IPartServer2.funcs", "4"},
    {"IPartServer2.vtable", "17"},
    {"IPartServer2.func0", "ReceivePart"},
    {"IPartServer2.func1", "GetHistory"},
    {"IPartServer2.func2", "UndoMovement"},
    {"IPartServer2.func3", "ImportParts"},
    {"IPartServer2.ReceivePart.memid", "7"},
    {"IPartServer2.ReceivePart.slot", "13"},
    {"IPartServer2.ReceivePart.params", "PartNumber VT_BSTR in, Quantity VT_I4 in"},
    {"IPartServer2.GetHistory.memid", "8"},
    {"IPartServer2.GetHistory.slot", "14"},
    {"IPartServer2.GetHistory.params", "PartNumber VT_BSTR in, MaxCount VT_I4 in, Value VT_PTR->VT_VARIANT out|retval"},
    {"IPartServer2.UndoMovement.memid", "9"},
    {"IPartServer2.UndoMovement.slot", "15"},
    {"IPartServer2.UndoMovement.params", "MovementId VT_I4 in"},
    {"IPartServer2.ImportParts.memid", "10"},
    {"IPartServer2.ImportParts.slot", "16"},
    {"IPartServer2.ImportParts.params", "varFields VT_VARIANT in, varRows VT_VARIANT in"},
    {"IPartServer2(interface).impl0", "Vantoro.IPartServer none"},
    // The imported library and IDispatch (with IUnknown under it).
    {"stdole2.guid", "{00020430-0000-0000-C000-000000000046}"},
    {"stdole2.version", "2.0"},
    {"stdole2.IDispatch.guid", "{00020400-0000-0000-C000-000000000046}"},
    {"stdole2.IDispatch.kind", "TKIND_INTERFACE"},
    {"stdole2.IDispatch.impl0", "stdole2.IUnknown none"},
    {"stdole2.IDispatch.vtable", "7"},
    {"stdole2.IDispatch.Invoke.slot", "6"},
    // IPartServerEvents: a pure dispatch interface.
    {"IPartServerEvents.kind", "TKIND_DISPATCH"},
    {"IPartServerEvents.guid", "{046CB033-4824-11D3-B83F-0040F67455FE}"},
    {"IPartServerEvents.doc", "Events interface for PartServer Object"},
    {"IPartServerEvents.flags", "dispatchable"},
    {"IPartServerEvents.version", "1.0"},
    {"IPartServerEvents.helpcontext", "0"},
    {"IPartServerEvents.impl0", "stdole2.IDispatch none"},
    {"IPartServerEvents.funcs", "3"},
    {"IPartServerEvents.func0", "OnAdd"},
    {"IPartServerEvents.func1", "OnDelete"},
    {"IPartServerEvents.func2", "OnModify"},
    {"IPartServerEvents.OnAdd.memid", "1"},
    {"IPartServerEvents.OnAdd.funckind", "FUNC_DISPATCH"},
    {"IPartServerEvents.OnAdd.result", "VT_VOID"},
    {"IPartServerEvents.OnAdd.params", "varFields VT_VARIANT in, varValues VT_VARIANT in"},
    {"IPartServerEvents.OnDelete.memid", "2"},
    {"IPartServerEvents.OnDelete.params", "PartNumber VT_BSTR in"},
    {"IPartServerEvents.OnModify.memid", "3"},
    {"IPartServerEvents.OnModify.params", "PartNumber VT_BSTR in, varFields VT_VARIANT in, varValues VT_VARIANT in"},
    // PartServer: creatable only; IPartServer default, IPartServer2 beside it, IPartServerEvents
    // default and source.
    {"PartServer.kind", "TKIND_COCLASS"},
    {"PartServer.guid", "{046CB035-4824-11D3-B83F-0040F67455FE}"},
    {"PartServer.doc", "PartServer Object"},
    {"PartServer.flags", "cancreate"},
    {"PartServer.version", "1.0"},
    {"PartServer.helpcontext", "0"},
    {"PartServer.impls", "3"},
    {"PartServer.impl0", "Vantoro.IPartServer default"},
    {"PartServer.impl1", "Vantoro.IPartServer2 none"},
    {"PartServer.impl2", "Vantoro.IPartServerEvents default|source"},
    // FieldNumbers.
    {"FieldNumbers.kind", "TKIND_ENUM"},
    {"FieldNumbers.guid", "{046CB037-4824-11D3-B83F-0040F67455FE}"},
    {"FieldNumbers.doc", "<null>"},
    {"FieldNumbers.flags", "none"},
    {"FieldNumbers.version", "1.0"},
    {"FieldNumbers.helpcontext", "0"},
    {"FieldNumbers.vars", "5"},
    {"FieldNumbers.var0", "fnPartNumber = 0 VT_I4 VAR_CONST"},
    {"FieldNumbers.var1", "fnDescription = 1 VT_I4 VAR_CONST"},
    {"FieldNumbers.var2", "fnUnitPrice = 2 VT_I4 VAR_CONST"},
    {"FieldNumbers.var3", "fnOnHand = 3 VT_I4 VAR_CONST"},
    {"FieldNumbers.var4", "fnReorder = 4 VT_I4 VAR_CONST"},
};

// The library has one dual interface with one method, which takes slot 7, the first after
// IDispatch's seven. The stdole2 row is filled while that interface is described, because it
// derives straight from IDispatch.
const std::vector<Row> kOskarnRows = {
    {"lib.name", "Oskarn"},
    {"lib.doc", "Project1 Library"},
    {"lib.guid", "{682C7F20-28C9-11D3-B802-0040F67455FE}"},
    {"lib.version", "1.0"},
    {"lib.lcid", "0x409"},
    {"lib.syskind", "SYS_WIN32"},
    {"lib.types", "2"},
    {"type0", "ISimpleOskarn"},
    {"type1", "SimpleOskarn"},
    {"stdole2.guid", "{00020430-0000-0000-C000-000000000046}"},
    {"ISimpleOskarn.kind", "TKIND_DISPATCH"},
    {"ISimpleOskarn.guid", "{682C7F21-28C9-11D3-B802-0040F67455FE}"},
    {"ISimpleOskarn.flags", "dual|oleautomation|dispatchable"},
    {"ISimpleOskarn.version", "1.0"},
    {"ISimpleOskarn.doc", "Dispatch interface for SimpleOskarn Object"},
    {"ISimpleOskarn.impl0", "stdole2.IDispatch none"},
    {"ISimpleOskarn.funcs", "1"},
    {"ISimpleOskarn.func0", "AreYouThere"},
    {"ISimpleOskarn.AreYouThere.memid", "1"},
    {"ISimpleOskarn.AreYouThere.slot", "7"},
    {"ISimpleOskarn.AreYouThere.result", "VT_HRESULT"},
    {"ISimpleOskarn.AreYouThere.callconv", "CC_STDCALL"},
    {"ISimpleOskarn.AreYouThere.params", "Value VT_PTR->VT_BOOL out|retval"},
    {"ISimpleOskarn(interface).kind", "TKIND_INTERFACE"},
    {"ISimpleOskarn(interface).AreYouThere.slot", "7"},
    {"SimpleOskarn.kind", "TKIND_COCLASS"},
    {"SimpleOskarn.guid", "{682C7F23-28C9-11D3-B802-0040F67455FE}"},
    {"SimpleOskarn.flags", "cancreate"},
    {"SimpleOskarn.version", "1.0"},
    {"SimpleOskarn.doc", "SimpleOskarn Object"},
    {"SimpleOskarn.impls", "1"},
    {"SimpleOskarn.impl0", "Oskarn.ISimpleOskarn default"},
};

// Where the build put the compiled libraries, and the shared object that embeds Oskarn.
std::string ContractFile(const std::string& name) { return std::string(VANTORO_CONTRACT_DIR) + "/" + name; }

// Binary mode and stream buffer iterators keep the bytes as they are, white space included. A file
// that cannot be opened gives an empty vector, which a comparison with a real image then shows.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads, describes and releases; the library must be gone after the last release.
Description LoadAndDescribe(const std::string& path) {
  // A raw pointer, because the count returned by the last Release is itself checked; ComPtr would
  // release without showing it.
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibFromPath(path, &lib);
  EXPECT_EQ(hr, S_OK) << path << ": " << HResultHex(hr);
  // With an empty description, CheckRows reports its rows as "<missing>", so a failed load cannot
  // pass for a match.
  if (!lib) return {};
  Description d = Describe(lib);
  // Describe has returned, so its ComPtrs are gone and this is the only reference left. A count
  // above 0 means that some call took a reference that was not given back.
  EXPECT_EQ(lib->Release(), 0u) << "a reference to the library was left behind";
  return d;
}

// On Linux, /proc/self/exe is the running executable, so this reads the library embedded in the
// test program itself.
TEST(VantoroContract, EmbeddedInThisProgramMatchesEveryContractRow) {
  CheckRows(LoadAndDescribe("/proc/self/exe"), kVantoroRows);
}

// Uses the same rows as the embedded library, so the two ways of loading must give the same
// description.
TEST(VantoroContract, BareLibraryFileMatchesEveryContractRow) {
  CheckRows(LoadAndDescribe(ContractFile("Vantoro.tlb")), kVantoroRows);
}

// Compares bytes, which also catches a difference that no row describes, such as an embedded
// library left over from an earlier build.
TEST(VantoroContract, EmbeddedImageIsTheCompiledFile) {
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLibFromPath("/proc/self/exe", lib.put()), S_OK);
  std::vector<uint8_t> image;
  ASSERT_EQ(GetTypeLibImage(lib.get(), &image), S_OK);
  EXPECT_EQ(image, ReadFile(ContractFile("Vantoro.tlb")));
}

// The third kind of container: here the library is embedded in a shared object, whose path the
// build supplies.
TEST(OskarnContract, EmbeddedInSharedObjectMatchesEveryContractRow) {
  CheckRows(LoadAndDescribe(VANTORO_OSKARN_RESOURCE), kOskarnRows);
}

TEST(OskarnContract, BareLibraryFileMatchesEveryContractRow) {
  CheckRows(LoadAndDescribe(ContractFile("Oskarn.tlb")), kOskarnRows);
}

// The generated constants are the library's values.
TEST(GeneratedHeaders, ConstantsAreTheLibraryValues) {
  // The static_asserts compare the headers with literals and with their own constants, so a
  // mismatch stops the build. The part below them runs, because the GUIDs there have to be read
  // from the library files.
  static_assert(IPartServer::iid == IID_IPartServer);
  static_assert(IPartServerEvents::iid == DIID_IPartServerEvents);
  static_assert(ISimpleOskarn::iid == IID_ISimpleOskarn);
  static_assert(fnPartNumber == 0 && fnDescription == 1 && fnUnitPrice == 2 && fnOnHand == 3 && fnReorder == 4);
  // The enumeration must be as wide as a VT_I4, the type its constants have in the library.
  static_assert(sizeof(FieldNumbers) == 4);
  static_assert(VantoroMajorVersion == 1 && VantoroMinorVersion == 1);
  static_assert(IPartServer2::iid == IID_IPartServer2);
  static_assert(OskarnMajorVersion == 1 && OskarnMinorVersion == 0);
  static_assert(IPartServerEvents::DISPID_OnAdd == 1 && IPartServerEvents::DISPID_OnDelete == 2 &&
                IPartServerEvents::DISPID_OnModify == 3);
  static_assert(IPartServer::DISPID_GetAll == 1 && IPartServer::DISPID_UsePart == 6);

  const Description d = LoadAndDescribe(ContractFile("Vantoro.tlb"));
  // Pairs a key of the description with the header's constant. IPartServer2 has no entry here: its
  // IID is compared in a static_assert above, and its GUID text is in kVantoroRows.
  const std::vector<std::pair<std::string, GUID>> rows = {
      {"lib.guid", LIBID_Vantoro},
      {"IPartServer.guid", IID_IPartServer},
      {"IPartServerEvents.guid", DIID_IPartServerEvents},
      {"PartServer.guid", CLSID_PartServer},
  };
  // at() throws when the key is missing, so an absent type fails the test and is not compared as
  // an empty text.
  for (const auto& [key, guid] : rows) EXPECT_EQ(d.at(key), GuidToString(guid)) << key;
  const Description o = LoadAndDescribe(ContractFile("Oskarn.tlb"));
  EXPECT_EQ(o.at("lib.guid"), GuidToString(LIBID_Oskarn));
  EXPECT_EQ(o.at("ISimpleOskarn.guid"), GuidToString(IID_ISimpleOskarn));
  EXPECT_EQ(o.at("SimpleOskarn.guid"), GuidToString(CLSID_SimpleOskarn));
}

// An object implementing the generated IPartServer records which method ran, so a call through
// the vtable slot the library names proves that header and library agree on the layout.
class RecordingPartServer final : public IPartServer {
 public:
  // The method that ran last; the test empties it before each call.
  std::string last;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are constant because the object lives on the test's stack and must not be freed by
  // a Release.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // The IDispatch methods leave last alone, so a call that ended in one of them would not pass for
  // a contract method.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  // The order in which these overrides stand does not matter: their slots come from the
  // declaration of IPartServer in the generated header, and that is what is being tested.
  HRESULT GetAll(VARIANT, VARIANT*) override { return Record("GetAll"); }
  HRESULT GetPart(BSTR, VARIANT, VARIANT*) override { return Record("GetPart"); }
  HRESULT AddPart(VARIANT, VARIANT) override { return Record("AddPart"); }
  HRESULT DeletePart(BSTR) override { return Record("DeletePart"); }
  HRESULT ModifyPart(BSTR, VARIANT, VARIANT) override { return Record("ModifyPart"); }
  HRESULT UsePart(BSTR, LONG) override { return Record("UsePart"); }

 private:
  HRESULT Record(const char* name) {
    last = name;
    return S_OK;
  }
};

// Takes a slot number from the library, calls whatever the compiler put in that slot, and checks
// that the method of the same name ran. If the header declared two methods in another order than
// the library, the recorded name would differ.
TEST(GeneratedHeaders, LibrarySlotsCallTheHeaderMethods) {
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLibFromPath(ContractFile("Vantoro.tlb"), lib.put()), S_OK);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IPartServer, info.put()), S_OK);
  RecordingPartServer server;
  // The object's first word points to its vtable. The cast to IPartServer comes first, so the word
  // read belongs to that interface's part of the object.
  void** vtable = *reinterpret_cast<void***>(static_cast<IPartServer*>(&server));
  // Serves as input and as result, since the recording methods ignore their arguments.
  VARIANT empty{};
  // The six methods of IPartServer, as its funcs row says; raise the limit when the interface
  // grows, or the new method goes untested.
  for (UINT i = 0; i < 6; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
    BStr name;
    info->GetDocumentation(f->memid, name.put(), nullptr, nullptr, nullptr);
    // Without this, a call that recorded nothing would leave the name from the round before.
    server.last.clear();
    // oVft is used as an index into the table, not as a byte offset: for UsePart it is 12, the
    // thirteenth entry.
    void* slot = vtable[f->oVft];
    IPartServer* self = &server;
    // Each method's own signature, so the call is well-formed whatever slot it lands in.
    if (name.ansi() == "GetAll") reinterpret_cast<HRESULT (*)(IPartServer*, VARIANT, VARIANT*)>(slot)(self, empty, &empty);
    if (name.ansi() == "GetPart")
      reinterpret_cast<HRESULT (*)(IPartServer*, BSTR, VARIANT, VARIANT*)>(slot)(self, nullptr, empty, &empty);
    if (name.ansi() == "AddPart") reinterpret_cast<HRESULT (*)(IPartServer*, VARIANT, VARIANT)>(slot)(self, empty, empty);
    if (name.ansi() == "DeletePart") reinterpret_cast<HRESULT (*)(IPartServer*, BSTR)>(slot)(self, nullptr);
    if (name.ansi() == "ModifyPart")
      reinterpret_cast<HRESULT (*)(IPartServer*, BSTR, VARIANT, VARIANT)>(slot)(self, nullptr, empty, empty);
    if (name.ansi() == "UsePart") reinterpret_cast<HRESULT (*)(IPartServer*, BSTR, LONG)>(slot)(self, nullptr, 2);
    // A method whose name matches none of the signatures above is not called. last then stays
    // empty and this fails, so a renamed method cannot slip through.
    EXPECT_EQ(server.last, name.ansi()) << "slot " << f->oVft;
    info->ReleaseFuncDesc(f);
  }
}

}  // namespace
