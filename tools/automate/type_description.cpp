/*
 * Walks a class's type information and turns it into one JSON object. DescribeClass goes through
 * the interfaces of the coclass, or takes the single dispatch interface when there is no coclass;
 * DescribeInterface goes through the functions and DescribeMethod through the parameters, with
 * TypeText spelling each type. Descriptors obtained from an ITypeInfo are released by the function
 * that got them, after the needed values are copied out. Parts that cannot be read are skipped or
 * replaced by a placeholder, so the rest is still described.
 */
#include "tools/automate/type_description.h"

#include <vector>

#include "tools/automate/value_type_name.h"

using json = nlohmann::ordered_json;

namespace {

// Type descriptions chain through pointers; a damaged one could chain for ever.
constexpr int kMaxTypeDepth = 16;

// Works from the outside in and adds the suffixes on the way back: a pointer to a SAFEARRAY of
// VT_I4 becomes "I4", then "I4[]", then "I4[]*".
std::string TypeText(const TYPEDESC& type, ITypeInfo* owner, int depth) {
  // Depths 0 to 16 are followed. A pointer chain without end therefore stops at depth 17 and reads
  // "?" with 17 stars.
  if (depth > kMaxTypeDepth) return "?";
  switch (type.vt) {
    case VT_PTR:
      return type.lptdesc ? TypeText(*type.lptdesc, owner, depth + 1) + "*" : "?*";
    case VT_SAFEARRAY:
      return type.lptdesc ? TypeText(*type.lptdesc, owner, depth + 1) + "[]" : "?[]";
    case VT_USERDEFINED: {
      ComPtr<ITypeInfo> referenced;
      // The reference is a handle that has meaning only to the type information it came from,
      // hence the owner. Without an owner, or when the lookup fails or gives no name, the generic
      // word below is used.
      if (owner && SUCCEEDED(owner->GetRefTypeInfo(type.hreftype, referenced.put())))
        if (std::string name = TypeName(referenced.get()); !name.empty()) return name;
      return "USERDEFINED";
    }
    default: {
      // Types outside the shared name table fall back to the general variant type name, so the
      // text is not left empty.
      std::string name = ScalarTypeName(type.vt);
      return name.empty() ? VarTypeName(type.vt) : name;
    }
  }
}

// The flags are independent bits: an [out, retval] parameter gives ["out","retval"], and one with
// no known bit gives an empty array.
json ParamFlags(USHORT flags) {
  json out = json::array();
  if (flags & PARAMFLAG_FIN) out.push_back("in");
  if (flags & PARAMFLAG_FOUT) out.push_back("out");
  if (flags & PARAMFLAG_FLCID) out.push_back("lcid");
  if (flags & PARAMFLAG_FRETVAL) out.push_back("retval");
  if (flags & PARAMFLAG_FOPT) out.push_back("optional");
  return out;
}

const char* InvokeKindName(INVOKEKIND kind) {
  switch (kind) {
    case INVOKE_PROPERTYGET: return "propget";
    case INVOKE_PROPERTYPUT: return "propput";
    case INVOKE_PROPERTYPUTREF: return "propputref";
    case INVOKE_FUNC: break;
  }
  return "method";
}

// Gives an empty string both on failure and when there is no text; callers then leave out the
// "description" key. MEMBERID_NIL asks for the text of the type itself.
std::string Documentation(ITypeInfo* info, MEMBERID memid) {
  BStr doc;
  if (FAILED(info->GetDocumentation(memid, nullptr, doc.put(), nullptr, nullptr))) return {};
  return WideToUtf8(doc.view());
}

json DescribeMethod(ITypeInfo* info, const FUNCDESC& func) {
  // The member's name, then one per parameter.
  const UINT wanted = static_cast<UINT>(func.cParams > 0 ? func.cParams : 0) + 1;
  // GetNames hands over BSTRs that the caller must free. Starting with nulls lets the whole vector
  // go to SysFreeString, which accepts null, however many names were filled in.
  std::vector<BSTR> names(wanted, nullptr);
  UINT got = 0;
  // Fewer names than asked for may come back. Those missing, or all of them on failure, stay empty
  // strings, so the indexing below stays in range.
  if (FAILED(info->GetNames(func.memid, names.data(), wanted, &got))) got = 0;
  std::vector<std::string> text(wanted);
  for (UINT i = 0; i < got && i < wanted; ++i) text[i] = WideToUtf8(BstrView(names[i]));
  for (BSTR name : names) SysFreeString(name);

  json method;
  method["name"] = text[0];
  method["dispid"] = func.memid;
  method["invoke"] = InvokeKindName(func.invkind);
  method["returns"] = TypeText(func.elemdescFunc.tdesc, info, 0);
  json params = json::array();
  for (SHORT p = 0; p < func.cParams; ++p) {
    const ELEMDESC& elem = func.lprgelemdescParam[p];
    json param;
    // text[0] is the method's own name, so parameter 0 is found in text[1].
    param["name"] = text[static_cast<size_t>(p) + 1];
    param["type"] = TypeText(elem.tdesc, info, 0);
    param["flags"] = ParamFlags(elem.paramdesc.wParamFlags);
    params.push_back(std::move(param));
  }
  method["params"] = std::move(params);
  if (std::string doc = Documentation(info, func.memid); !doc.empty()) method["description"] = doc;
  return method;
}

json DescribeInterface(ITypeInfo* info, INT implFlags) {
  json out;
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr)) || !attr) return out;
  // attr belongs to the type information and may not be used after ReleaseTypeAttr, so what is
  // needed later is copied first.
  const TYPEKIND kind = attr->typekind;
  const WORD typeFlags = attr->wTypeFlags;
  const WORD funcCount = attr->cFuncs;
  const WORD implCount = attr->cImplTypes;
  out["name"] = TypeName(info);
  out["iid"] = GuidToString(attr->guid);
  info->ReleaseTypeAttr(attr);
  // A coclass names a dual interface by its dispatch side, which carries the dual flag.
  out["kind"] = (typeFlags & TYPEFLAG_FDUAL) ? "dual" : kind == TKIND_DISPATCH ? "dispinterface" : "interface";
  json flags = json::array();
  if (implFlags & IMPLTYPEFLAG_FDEFAULT) flags.push_back("default");
  if (implFlags & IMPLTYPEFLAG_FSOURCE) flags.push_back("source");
  if (implFlags & IMPLTYPEFLAG_FRESTRICTED) flags.push_back("restricted");
  out["flags"] = std::move(flags);
  if (std::string doc = Documentation(info, MEMBERID_NIL); !doc.empty()) out["description"] = doc;
  // An interface inherits from at most one other, so index 0 is the only one to ask for.
  if (implCount > 0) {
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> base;
    if (SUCCEEDED(info->GetRefTypeOfImplType(0, &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, base.put())))
      out["base"] = TypeName(base.get());
  }
  json methods = json::array();
  // A function whose description cannot be read is left out, so a position in "methods" need not
  // equal the function's index.
  for (UINT i = 0; i < funcCount; ++i) {
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(i, &func)) || !func) continue;
    methods.push_back(DescribeMethod(info, *func));
    info->ReleaseFuncDesc(func);
  }
  out["methods"] = std::move(methods);
  return out;
}

}  // namespace

std::string TypeDescText(const TYPEDESC& type, ITypeInfo* owner) { return TypeText(type, owner, 0); }

json DescribeClass(const ObjectTypes& types, const Target& target) {
  json out;
  // "class" and "progid" are present even when unknown, as null, whereas "description" is left
  // out.
  out["class"] = types.classInfo ? json(TypeName(types.classInfo.get())) : json(nullptr);
  out["clsid"] = GuidToString(target.clsid);
  out["progid"] = target.progId.empty() ? json(nullptr) : json(target.progId);
  if (types.classInfo)
    if (std::string doc = Documentation(types.classInfo.get(), MEMBERID_NIL); !doc.empty()) out["description"] = doc;
  json interfaces = json::array();
  if (types.classInfo) {
    TYPEATTR* attr = nullptr;
    // The count stays 0 when the attributes cannot be read, which gives an empty interface list.
    WORD count = 0;
    if (SUCCEEDED(types.classInfo->GetTypeAttr(&attr)) && attr) {
      count = attr->cImplTypes;
      types.classInfo->ReleaseTypeAttr(attr);
    }
    for (UINT i = 0; i < count; ++i) {
      INT flags = 0;
      HREFTYPE ref = 0;
      ComPtr<ITypeInfo> itf;
      if (FAILED(types.classInfo->GetImplTypeFlags(i, &flags)) ||
          FAILED(types.classInfo->GetRefTypeOfImplType(i, &ref)) ||
          FAILED(types.classInfo->GetRefTypeInfo(ref, itf.put())))
        continue;
      interfaces.push_back(DescribeInterface(itf.get(), flags));
    }
  } else if (types.dispatchInfo) {
    // No coclass means no implementation flags to read. The object's one dispatch interface is
    // given as its default.
    interfaces.push_back(DescribeInterface(types.dispatchInfo.get(), IMPLTYPEFLAG_FDEFAULT));
  }
  out["interfaces"] = std::move(interfaces);
  return out;
}
