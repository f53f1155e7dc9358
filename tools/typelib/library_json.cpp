#include "tools/typelib/library_json.h"

#include <cstdio>
#include <vector>

#include "platform/com/com_ptr.h"

namespace {

// A small JSON writer: values are written in order, commas and indentation are its business.
class Json {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  void Key(const std::string& key) {
    Separate();
    Quoted(key);
    out_ += ": ";
    afterKey_ = true;
  }
  void String(const std::string& s) {
    Separate();
    Quoted(s);
  }
  void Null() {
    Separate();
    out_ += "null";
  }
  void Number(int64_t v) {
    Separate();
    out_ += std::to_string(v);
  }
  void OptString(BSTR b) {
    if (b) String(WideToUtf8(BstrView(b)));
    else Null();
  }
  void Strings(const std::vector<std::string>& items) {
    BeginArray();
    for (const auto& s : items) String(s);
    EndArray();
  }

  std::string Take() { return out_ + "\n"; }

 private:
  void Open(char c) {
    Separate();
    out_ += c;
    first_.push_back(true);
  }
  void Close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) Newline();
    out_ += c;
  }
  // Before a value: a comma unless it is the first in its container, and a fresh line unless it
  // follows its key.
  void Separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ",";
    first_.back() = false;
    Newline();
  }
  void Newline() {
    out_ += "\n";
    out_.append(2 * first_.size(), ' ');
  }
  void Quoted(const std::string& s) {
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out_ += buf;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

std::vector<std::string> FlagNames(unsigned value, const std::vector<std::pair<unsigned, const char*>>& names) {
  std::vector<std::string> out;
  for (auto [bit, name] : names) {
    if (value & bit) {
      out.push_back(name);
      value &= ~bit;
    }
  }
  if (value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", value);
    out.push_back(buf);
  }
  return out;
}

const char* KindName(TYPEKIND k) {
  static const char* const kNames[] = {"TKIND_ENUM",     "TKIND_RECORD",  "TKIND_MODULE", "TKIND_INTERFACE",
                                       "TKIND_DISPATCH", "TKIND_COCLASS", "TKIND_ALIAS",  "TKIND_UNION"};
  return k >= 0 && k <= TKIND_UNION ? kNames[k] : "TKIND_?";
}

const char* FuncKindName(FUNCKIND k) {
  static const char* const kNames[] = {"FUNC_VIRTUAL", "FUNC_PUREVIRTUAL", "FUNC_NONVIRTUAL", "FUNC_STATIC", "FUNC_DISPATCH"};
  return k >= 0 && k <= FUNC_DISPATCH ? kNames[k] : "FUNC_?";
}

const char* InvokeKindName(INVOKEKIND k) {
  switch (k) {
    case INVOKE_FUNC: return "INVOKE_FUNC";
    case INVOKE_PROPERTYGET: return "INVOKE_PROPERTYGET";
    case INVOKE_PROPERTYPUT: return "INVOKE_PROPERTYPUT";
    case INVOKE_PROPERTYPUTREF: return "INVOKE_PROPERTYPUTREF";
  }
  return "INVOKE_?";
}

std::string Name(ITypeInfo* info) {
  BStr name;
  info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
  return WideToUtf8(name.view());
}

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
  std::string text = VtName(t.vt);
  if ((t.vt == VT_PTR || t.vt == VT_SAFEARRAY) && t.lptdesc) return text + "->" + TypeText(owner, *t.lptdesc);
  if (t.vt == VT_USERDEFINED) {
    ComPtr<ITypeInfo> ref;
    text += "(" + (SUCCEEDED(owner->GetRefTypeInfo(t.hreftype, ref.put())) ? Name(ref.get()) : std::string("?")) + ")";
  }
  return text;
}

std::string GuidText(const GUID& g) { return GuidToString(g); }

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

void Functions(Json& j, ITypeInfo* info, const TYPEATTR* attr) {
  j.Key("functions");
  j.BeginArray();
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    std::vector<BSTR> names(static_cast<size_t>(f->cParams) + 1, nullptr);
    UINT count = 0;
    info->GetNames(f->memid, names.data(), static_cast<UINT>(names.size()), &count);
    BStr doc;
    DWORD context = 0;
    info->GetDocumentation(f->memid, nullptr, doc.put(), &context, nullptr);
    j.BeginObject();
    j.Key("name");
    j.String(count ? WideToUtf8(BstrView(names[0])) : "?");
    j.Key("dispid");
    j.Number(f->memid);
    j.Key("vtableSlot");
    j.Number(f->oVft);
    j.Key("funcKind");
    j.String(FuncKindName(f->funckind));
    j.Key("invokeKind");
    j.String(InvokeKindName(f->invkind));
    j.Key("callConv");
    j.String(f->callconv == CC_STDCALL ? "CC_STDCALL" : f->callconv == CC_CDECL ? "CC_CDECL" : "CC_?");
    j.Key("returns");
    j.String(TypeText(info, f->elemdescFunc.tdesc));
    j.Key("flags");
    j.Strings(FlagNames(f->wFuncFlags, {{FUNCFLAG_FRESTRICTED, "restricted"}, {FUNCFLAG_FSOURCE, "source"}, {FUNCFLAG_FHIDDEN, "hidden"}}));
    j.Key("helpString");
    j.OptString(doc.get());
    j.Key("helpContext");
    j.Number(context);
    j.Key("parameters");
    j.BeginArray();
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      j.BeginObject();
      j.Key("name");
      j.String(static_cast<UINT>(p) + 1 < count ? WideToUtf8(BstrView(names[static_cast<size_t>(p) + 1])) : "?");
      j.Key("type");
      j.String(TypeText(info, e.tdesc));
      j.Key("flags");
      j.Strings(FlagNames(e.paramdesc.wParamFlags, {{PARAMFLAG_FIN, "in"},
                                                     {PARAMFLAG_FOUT, "out"},
                                                     {PARAMFLAG_FLCID, "lcid"},
                                                     {PARAMFLAG_FRETVAL, "retval"},
                                                     {PARAMFLAG_FOPT, "optional"}}));
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    info->ReleaseFuncDesc(f);
  }
  j.EndArray();
}

void Variables(Json& j, ITypeInfo* info, const TYPEATTR* attr) {
  j.Key("variables");
  j.BeginArray();
  for (UINT i = 0; i < attr->cVars; ++i) {
    VARDESC* v = nullptr;
    if (FAILED(info->GetVarDesc(i, &v))) continue;
    BStr name, doc;
    info->GetDocumentation(v->memid, name.put(), doc.put(), nullptr, nullptr);
    j.BeginObject();
    j.Key("name");
    j.String(WideToUtf8(name.view()));
    j.Key("memberId");
    j.Number(v->memid);
    j.Key("varKind");
    j.String(v->varkind == VAR_CONST ? "VAR_CONST" : v->varkind == VAR_DISPATCH ? "VAR_DISPATCH" : "VAR_?");
    j.Key("type");
    j.String(TypeText(info, v->elemdescVar.tdesc));
    j.Key("value");
    if (v->lpvarValue && v->lpvarValue->vt == VT_I4) j.Number(v->lpvarValue->lVal);
    else if (v->lpvarValue && v->lpvarValue->vt == VT_I8) j.Number(v->lpvarValue->llVal);
    else j.Null();
    j.Key("helpString");
    j.OptString(doc.get());
    j.EndObject();
    info->ReleaseVarDesc(v);
  }
  j.EndArray();
}

void ImplTypes(Json& j, ITypeInfo* info, const TYPEATTR* attr) {
  j.Key("implTypes");
  j.BeginArray();
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT flags = 0;
    ComPtr<ITypeInfo> target;
    if (FAILED(info->GetRefTypeOfImplType(i, &ref))) continue;
    info->GetImplTypeFlags(i, &flags);
    j.BeginObject();
    if (SUCCEEDED(info->GetRefTypeInfo(ref, target.put()))) {
      ComPtr<ITypeLib> owner;
      target->GetContainingTypeLib(owner.put(), nullptr);
      BStr libName;
      if (owner) owner->GetDocumentation(-1, libName.put(), nullptr, nullptr, nullptr);
      TYPEATTR* ta = nullptr;
      target->GetTypeAttr(&ta);
      j.Key("name");
      j.String(Name(target.get()));
      j.Key("library");
      j.String(WideToUtf8(libName.view()));
      j.Key("guid");
      j.String(GuidText(ta->guid));
      target->ReleaseTypeAttr(ta);
    } else {
      j.Key("name");
      j.Null();
    }
    j.Key("flags");
    j.Strings(FlagNames(static_cast<unsigned>(flags), {{IMPLTYPEFLAG_FDEFAULT, "default"},
                                                       {IMPLTYPEFLAG_FSOURCE, "source"},
                                                       {IMPLTYPEFLAG_FRESTRICTED, "restricted"}}));
    j.EndObject();
  }
  j.EndArray();
}

void Type(Json& j, ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return;
  BStr name, doc;
  DWORD context = 0;
  info->GetDocumentation(MEMBERID_NIL, name.put(), doc.put(), &context, nullptr);
  j.BeginObject();
  j.Key("name");
  j.String(WideToUtf8(name.view()));
  j.Key("kind");
  j.String(KindName(attr->typekind));
  j.Key("guid");
  j.String(GuidText(attr->guid));
  j.Key("version");
  j.String(std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum));
  j.Key("flags");
  j.Strings(TypeFlagNames(attr->wTypeFlags));
  j.Key("helpString");
  j.OptString(doc.get());
  j.Key("helpContext");
  j.Number(context);
  if (attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH) {
    j.Key("vtableSlots");
    j.Number(attr->cbSizeVft);
  }
  ImplTypes(j, info, attr);
  // The interface view of a dual interface, whose vtable the functions' slots index.
  HREFTYPE view = 0;
  ComPtr<ITypeInfo> iface;
  if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &view)) && SUCCEEDED(info->GetRefTypeInfo(view, iface.put()))) {
    TYPEATTR* ia = nullptr;
    iface->GetTypeAttr(&ia);
    j.Key("interfaceView");
    j.BeginObject();
    j.Key("kind");
    j.String(KindName(ia->typekind));
    j.Key("vtableSlots");
    j.Number(ia->cbSizeVft);
    j.EndObject();
    iface->ReleaseTypeAttr(ia);
  }
  Functions(j, info, attr);
  Variables(j, info, attr);
  j.EndObject();
  info->ReleaseTypeAttr(attr);
}

}  // namespace

std::string LibraryToJson(ITypeLib* lib) {
  Json j;
  TLIBATTR* attr = nullptr;
  lib->GetLibAttr(&attr);
  BStr name, doc, file;
  DWORD context = 0;
  lib->GetDocumentation(-1, name.put(), doc.put(), &context, file.put());
  j.BeginObject();
  j.Key("library");
  j.BeginObject();
  j.Key("name");
  j.String(WideToUtf8(name.view()));
  j.Key("helpString");
  j.OptString(doc.get());
  j.Key("guid");
  j.String(GuidText(attr->guid));
  j.Key("version");
  j.String(std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum));
  char lcid[16];
  std::snprintf(lcid, sizeof lcid, "0x%X", attr->lcid);
  j.Key("lcid");
  j.String(lcid);
  j.Key("syskind");
  static const char* const kSys[] = {"SYS_WIN16", "SYS_WIN32", "SYS_MAC", "SYS_WIN64"};
  j.String(attr->syskind >= 0 && attr->syskind <= SYS_WIN64 ? kSys[attr->syskind] : "SYS_?");
  j.Key("flags");
  j.Strings(FlagNames(attr->wLibFlags, {{LIBFLAG_FRESTRICTED, "restricted"}, {LIBFLAG_FCONTROL, "control"}, {LIBFLAG_FHIDDEN, "hidden"}}));
  j.Key("helpFile");
  j.OptString(file.get());
  j.Key("helpContext");
  j.Number(context);
  j.EndObject();
  lib->ReleaseTLibAttr(attr);
  j.Key("types");
  j.BeginArray();
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ComPtr<ITypeInfo> info;
    if (SUCCEEDED(lib->GetTypeInfo(i, info.put()))) Type(j, info.get());
  }
  j.EndArray();
  j.EndObject();
  return j.Take();
}
