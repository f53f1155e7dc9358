/*
 * Answers type-library queries from an in-memory model that has been converted once into the
 * descriptor structs callers receive. Constructing a library first links its type nodes, then
 * builds one object per type, plus a second view for each dual interface; those constructors copy
 * the linked nodes and cache UTF-16 names. Later calls hand out pointers into these tables, or
 * newly allocated strings, and change nothing but the reference count. References between types
 * are numbers that a caller gets from one call and passes to another, which resolves them within
 * the library or in the built-in stdole2.
 */
#include "platform/automation/type_info_impl.h"

#include "platform/automation/dispatch_invoke.h"
#include "platform/automation/stdole.h"

namespace {

BSTR Bstr(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }
BSTR Bstr(const std::string& utf8) { return Bstr(Utf8ToWide(utf8)); }
// An absent string gives a null BSTR, while a present but empty one still gets an allocated BSTR.
BSTR OptBstr(const std::optional<std::string>& utf8) { return utf8 ? Bstr(*utf8) : nullptr; }

// Fills the optional out-parameters of GetDocumentation.
void Document(const std::string& name, const std::optional<std::string>& doc, DWORD context,
              const std::optional<std::string>& helpFile, BSTR* pName, BSTR* pDoc, DWORD* pContext, BSTR* pFile) {
  // Each out-parameter is tested on its own, so a caller can ask for the name alone and nothing is
  // allocated for the rest. The caller owns the strings it receives.
  if (pName) *pName = Bstr(name);
  if (pDoc) *pDoc = OptBstr(doc);
  if (pContext) *pContext = context;
  if (pFile) *pFile = OptBstr(helpFile);
}

// Characters outside A to Z come back unchanged, so accented letters match only when their code
// units are identical.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string_view NameView(LPCOLESTR s) {
  // A null pointer becomes an empty view, because constructing a u16string_view from null is
  // undefined.
  if (!s) return {};
  return std::u16string_view(s);
}

}  // namespace

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// ---- TypeInfoImpl ----

TypeInfoImpl::TypeInfoImpl(TypeLibImpl* lib, uint32_t index, View view) : lib_(lib), index_(index), view_(view) {
  // Model() reads lib_ and index_, so both must be set in the initializer list, and the library's
  // model must already be constructed when this runs.
  const typelib::Type& t = Model();
  attr_.guid = t.guid;
  attr_.lcid = lib->model().lcid;
  // The model stores a dual interface as TKIND_INTERFACE; only the dispatch view overrides that
  // kind here.
  attr_.typekind = view == View::DualDispatch ? TKIND_DISPATCH : t.kind;
  attr_.cFuncs = static_cast<WORD>(t.funcs.size());
  attr_.cVars = static_cast<WORD>(t.vars.size());
  attr_.cImplTypes = static_cast<WORD>(t.impls.size());
  attr_.cbSizeVft = t.vtableSize;
  attr_.wTypeFlags = t.flags;
  attr_.wMajorVerNum = t.major;
  attr_.wMinorVerNum = t.minor;

  // All parameter lists are completed before any FUNCDESC is built, because each FUNCDESC keeps a
  // raw pointer into its inner vector. Adding a parameter afterwards could reallocate the vector
  // and leave that pointer dangling.
  params_.resize(t.funcs.size());
  funcNames_.resize(t.funcs.size());
  for (size_t i = 0; i < t.funcs.size(); ++i) {
    const typelib::Function& f = t.funcs[i];
    funcNames_[i].push_back(Utf8ToWide(f.name));
    for (const typelib::Param& p : f.params) {
      params_[i].push_back(ELEMDESC{lib->Node(p.type), PARAMDESC{p.flags}});
      funcNames_[i].push_back(Utf8ToWide(p.name));
    }
  }
  for (size_t i = 0; i < t.funcs.size(); ++i) {
    const typelib::Function& f = t.funcs[i];
    FUNCDESC d{};
    d.memid = f.memid;
    d.funckind = view == View::DualDispatch ? FUNC_DISPATCH : f.kind;
    d.invkind = f.invkind;
    d.callconv = f.callconv;
    d.cParams = static_cast<SHORT>(f.params.size());
    // Counts the parameters flagged optional, wherever they stand: with flags FIN, FIN|FOPT and
    // FIN|FOPT, cParams is 3 and cParamsOpt is 2.
    for (const typelib::Param& p : f.params)
      if (p.flags & PARAMFLAG_FOPT) ++d.cParamsOpt;
    d.oVft = f.vtableSlot;
    d.lprgelemdescParam = params_[i].empty() ? nullptr : params_[i].data();
    d.elemdescFunc = ELEMDESC{lib->Node(f.returnType), PARAMDESC{PARAMFLAG_NONE}};
    d.wFuncFlags = f.flags;
    funcs_.push_back(d);
  }

  // Sized once up front, since the VARDESCs built below keep addresses of these elements; growing
  // the vector later would invalidate them.
  values_.resize(t.vars.size());
  for (size_t i = 0; i < t.vars.size(); ++i) {
    const typelib::Variable& v = t.vars[i];
    VARIANT& value = values_[i];
    value = VARIANT{};
    // Values that fit in 32 bits are given as VT_I4 and wider ones as VT_I8: 2147483647 stays
    // VT_I4, while 2147483648 becomes VT_I8.
    if (v.value >= INT32_MIN && v.value <= INT32_MAX) {
      value.vt = VT_I4;
      value.lVal = static_cast<int32_t>(v.value);
    } else {
      value.vt = VT_I8;
      value.llVal = v.value;
    }
    varNames_.push_back(Utf8ToWide(v.name));
  }
  for (size_t i = 0; i < t.vars.size(); ++i) {
    const typelib::Variable& v = t.vars[i];
    VARDESC d{};
    d.memid = v.memid;
    d.varkind = v.kind;
    // values_ has an element for every variable so that the indexes line up, but only constants
    // expose theirs.
    d.lpvarValue = v.kind == VAR_CONST ? &values_[i] : nullptr;
    d.elemdescVar = ELEMDESC{lib->Node(v.type), PARAMDESC{PARAMFLAG_NONE}};
    d.wVarFlags = v.flags;
    vars_.push_back(d);
  }
}

const typelib::Type& TypeInfoImpl::Model() const { return lib_->model().types[index_]; }

// Returns the first match in declaration order, so when several functions share a memid, such as a
// property's get and put accessors, the earliest one answers for all of them.
int TypeInfoImpl::FindFunc(MEMBERID memid) const {
  for (size_t i = 0; i < funcs_.size(); ++i)
    if (funcs_[i].memid == memid) return static_cast<int>(i);
  return -1;
}

int TypeInfoImpl::FindVar(MEMBERID memid) const {
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].memid == memid) return static_cast<int>(i);
  return -1;
}

HRESULT TypeInfoImpl::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  if (riid == IUnknown::iid || riid == ITypeInfo::iid) {
    *ppvObject = static_cast<ITypeInfo*>(this);
    // Counts on the library, although the pointer handed out is this object.
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG TypeInfoImpl::AddRef() { return lib_->AddRef(); }
ULONG TypeInfoImpl::Release() { return lib_->Release(); }

HRESULT TypeInfoImpl::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  // The caller gets the address of the member itself, not a copy, so a write through it would be
  // seen by every other user of this type information.
  if (!ppTypeAttr) return E_INVALIDARG;
  *ppTypeAttr = &attr_;
  return S_OK;
}

// Nothing to free: the struct is a member and lives as long as the library does.
void TypeInfoImpl::ReleaseTypeAttr(TYPEATTR*) {}

HRESULT TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
  if (!ppFuncDesc) return E_INVALIDARG;
  *ppFuncDesc = nullptr;
  if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
  *ppFuncDesc = &funcs_[index];
  return S_OK;
}

void TypeInfoImpl::ReleaseFuncDesc(FUNCDESC*) {}

HRESULT TypeInfoImpl::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
  if (!ppVarDesc) return E_INVALIDARG;
  *ppVarDesc = nullptr;
  if (index >= vars_.size()) return TYPE_E_ELEMENTNOTFOUND;
  *ppVarDesc = &vars_[index];
  return S_OK;
}

void TypeInfoImpl::ReleaseVarDesc(VARDESC*) {}

HRESULT TypeInfoImpl::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (!rgBstrNames || !pcNames) return E_INVALIDARG;
  *pcNames = 0;
  if (int f = FindFunc(memid); f >= 0) {
    const auto& names = funcNames_[static_cast<size_t>(f)];
    UINT n = 0;
    // Stops at the caller's capacity without reporting an error: a function with three parameters
    // has four names, and with cMaxNames 2 the caller gets the function and its first parameter, a
    // count of 2 and S_OK.
    for (; n < cMaxNames && n < names.size(); ++n) rgBstrNames[n] = Bstr(names[n]);
    *pcNames = n;
    return S_OK;
  }
  if (int v = FindVar(memid); v >= 0) {
    // With no room for a name, a known variable still succeeds, with a count of 0.
    if (cMaxNames > 0) {
      rgBstrNames[0] = Bstr(varNames_[static_cast<size_t>(v)]);
      *pcNames = 1;
    }
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (!pRefType) return E_INVALIDARG;
  // Index -1 arrives as 0xFFFFFFFF in the unsigned parameter. It must be handled before the range
  // check below, which would reject it.
  if (index == static_cast<UINT>(-1)) {
    if (view_ != View::DualDispatch) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = kHrefDualInterfaceView;
    return S_OK;
  }
  const typelib::Type& t = Model();
  if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pRefType = t.impls[index].ref;
  return S_OK;
}

HRESULT TypeInfoImpl::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (!pImplTypeFlags) return E_INVALIDARG;
  const typelib::Type& t = Model();
  if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pImplTypeFlags = t.impls[index].flags;
  return S_OK;
}

HRESULT TypeInfoImpl::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
  // Every slot starts as MEMBERID_NIL, which also serves below as the mark of a parameter that was
  // not found.
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
  const std::u16string_view member = NameView(rgszNames[0]);
  // The first function with a matching name decides the result: parameter names are looked up in
  // that function alone, and later functions of the same name are not tried. Functions are
  // searched before variables.
  for (size_t f = 0; f < funcs_.size(); ++f) {
    const auto& names = funcNames_[f];
    if (!NamesEqual(names[0], member)) continue;
    pMemId[0] = funcs_[f].memid;
    HRESULT hr = S_OK;
    // The remaining names are parameters of that member; each gets its position.
    for (UINT i = 1; i < cNames; ++i) {
      const std::u16string_view param = NameView(rgszNames[i]);
      // Starts at 1 because names[0] is the function itself, so the position is p - 1. With names
      // Add, key, item, asking for "item" matches at p = 2 and yields 1.
      for (size_t p = 1; p < names.size(); ++p) {
        if (NamesEqual(names[p], param)) {
          pMemId[i] = static_cast<MEMBERID>(p - 1);
          break;
        }
      }
      // An unknown parameter fails the call as a whole, but the loop goes on, so the ids of the
      // member and of the other parameters are still filled in.
      if (pMemId[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  for (size_t v = 0; v < vars_.size(); ++v) {
    if (!NamesEqual(varNames_[v], member)) continue;
    pMemId[0] = vars_[v].memid;
    // A variable has no parameters, so any extra name is unknown; the variable's own id is set
    // even then.
    return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfoImpl::Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                             EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  return InvokeFromTypeInfo(this, pvInstance, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

HRESULT TypeInfoImpl::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                       BSTR* pBstrHelpFile) {
  const typelib::Type& t = Model();
  // The help file belongs to the library, so the type and all its members report the same one.
  const std::optional<std::string>& helpFile = lib_->model().helpFile;
  if (memid == MEMBERID_NIL) {
    Document(t.name, t.doc, t.helpContext, helpFile, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    return S_OK;
  }
  if (int f = FindFunc(memid); f >= 0) {
    // funcs_ was filled in model order, so an index found there also selects the model's function;
    // the same holds for vars_.
    const typelib::Function& fn = t.funcs[static_cast<size_t>(f)];
    Document(fn.name, fn.doc, fn.helpContext, helpFile, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    return S_OK;
  }
  if (int v = FindVar(memid); v >= 0) {
    const typelib::Variable& var = t.vars[static_cast<size_t>(v)];
    Document(var.name, var.doc, var.helpContext, helpFile, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  *ppTInfo = nullptr;
  // This value is a marker, not an index into the library's references, so it is handled before
  // ResolveRef. It switches between the two views of a dual interface in either direction, and a
  // type without two views has nothing to return.
  if (hRefType == kHrefDualInterfaceView) {
    TypeInfoImpl* other = view_ == View::DualDispatch    ? lib_->InterfaceView(index_)
                          : view_ == View::DualInterface ? lib_->Entry(index_)
                                                         : nullptr;
    if (!other) return TYPE_E_ELEMENTNOTFOUND;
    other->AddRef();
    *ppTInfo = other;
    return S_OK;
  }
  return lib_->ResolveRef(hRefType, ppTInfo);
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (ppTLib) {
    lib_->AddRef();
    *ppTLib = lib_;
  }
  // Both views of a dual interface report the same index, and GetTypeInfo with that index returns
  // the dispatch view.
  if (pIndex) *pIndex = index_;
  return S_OK;
}

// ---- TypeLibImpl ----

TypeLibImpl::TypeLibImpl(typelib::Library model, std::vector<uint8_t> image)
    : model_(std::move(model)), image_(std::move(image)) {
  // Nodes point only at earlier nodes (the reader checks it), so one pass links every chain.
  nodes_.resize(model_.typeNodes.size());
  // nodes_ already has its final size, so the addresses taken here stay valid. If node 0 is VT_I4
  // and node 1 is VT_PTR with arg 0, then nodes_[1].lptdesc points at nodes_[0].
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const typelib::TypeNode& n = model_.typeNodes[i];
    TYPEDESC& d = nodes_[i];
    d.vt = n.vt;
    // The meaning of arg depends on vt: a node index for pointers and arrays, a reference number
    // for user-defined types, and unused here for the rest.
    d.lptdesc = (n.vt == VT_PTR || n.vt == VT_SAFEARRAY) ? &nodes_[n.arg] : nullptr;
    d.hreftype = n.vt == VT_USERDEFINED ? n.arg : 0;
  }
  // Must follow the node loop, because the TypeInfoImpl constructor copies TYPEDESCs out of nodes_
  // and would otherwise copy unlinked ones.
  for (uint32_t i = 0; i < model_.types.size(); ++i) {
    const bool dual = model_.types[i].kind == TKIND_INTERFACE && (model_.types[i].flags & TYPEFLAG_FDUAL);
    entries_.push_back(std::make_unique<TypeInfoImpl>(this, i, dual ? TypeInfoImpl::View::DualDispatch
                                                                     : TypeInfoImpl::View::Declared));
    // A null is stored for types that are not dual, which keeps this vector indexed by type number
    // like entries_.
    interfaceViews_.push_back(dual ? std::make_unique<TypeInfoImpl>(this, i, TypeInfoImpl::View::DualInterface) : nullptr);
  }
  attr_.guid = model_.guid;
  attr_.lcid = model_.lcid;
  attr_.syskind = model_.syskind;
  attr_.wMajorVerNum = model_.major;
  attr_.wMinorVerNum = model_.minor;
  attr_.wLibFlags = model_.flags;
}

ComPtr<ITypeLib> TypeLibImpl::Create(typelib::Library model, std::vector<uint8_t> image) {
  // Attach takes over the reference the new object starts with instead of adding another.
  return ComPtr<ITypeLib>::Attach(new TypeLibImpl(std::move(model), std::move(image)));
}

TypeLibImpl* TypeLibImpl::Stdole2() {
  // The creation's reference is never released, so the library is never freed.
  static TypeLibImpl* const lib = new TypeLibImpl(Stdole2Description(), typelib::Serialize(Stdole2Description()));
  return lib;
}

UINT TypeLibImpl::GetTypeInfoCount() { return static_cast<UINT>(entries_.size()); }

HRESULT TypeLibImpl::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  *ppTInfo = nullptr;
  if (index >= entries_.size()) return TYPE_E_ELEMENTNOTFOUND;
  entries_[index]->AddRef();
  *ppTInfo = entries_[index].get();
  return S_OK;
}

HRESULT TypeLibImpl::GetTypeInfoType(UINT index, TYPEKIND* pTKind) {
  if (!pTKind) return E_INVALIDARG;
  if (index >= entries_.size()) return TYPE_E_ELEMENTNOTFOUND;
  // Asks the entry rather than the model, so a dual interface is reported as TKIND_DISPATCH, in
  // agreement with what GetTypeInfo returns.
  TYPEATTR* attr = nullptr;
  entries_[index]->GetTypeAttr(&attr);
  *pTKind = attr->typekind;
  return S_OK;
}

HRESULT TypeLibImpl::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) {
  if (!ppTinfo) return E_INVALIDARG;
  *ppTinfo = nullptr;
  for (size_t i = 0; i < model_.types.size(); ++i) {
    // Entries and model types share their indexes, so the lookup can go through GetTypeInfo, which
    // also adds the reference. The first type with the GUID wins.
    if (model_.types[i].guid == guid) return GetTypeInfo(static_cast<UINT>(i), ppTinfo);
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeLibImpl::GetLibAttr(TLIBATTR** ppTLibAttr) {
  if (!ppTLibAttr) return E_INVALIDARG;
  *ppTLibAttr = &attr_;
  return S_OK;
}

void TypeLibImpl::ReleaseTLibAttr(TLIBATTR*) {}

HRESULT TypeLibImpl::GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                      BSTR* pBstrHelpFile) {
  if (index == -1) {
    Document(model_.name, model_.doc, model_.helpContext, model_.helpFile, pBstrName, pBstrDocString, pdwHelpContext,
             pBstrHelpFile);
    return S_OK;
  }
  // The sign is tested first, since a negative index cast to size_t would become a huge number.
  if (index < 0 || static_cast<size_t>(index) >= model_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
  const typelib::Type& t = model_.types[static_cast<size_t>(index)];
  Document(t.name, t.doc, t.helpContext, model_.helpFile, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
  return S_OK;
}

HRESULT TypeLibImpl::ResolveRef(HREFTYPE ref, ITypeInfo** out) {
  // The failure returns in this function leave out untouched; GetRefTypeInfo has set it to null
  // beforehand.
  if (ref >= model_.refs.size()) return TYPE_E_ELEMENTNOTFOUND;
  const typelib::Ref& r = model_.refs[ref];
  // A reference without an import names a type of this library by index, whereas an imported type
  // is looked up by GUID in the other library.
  if (r.import == typelib::kNone) return GetTypeInfo(r.type, out);
  const typelib::Import& imp = model_.imports[r.import];
  // stdole2 is the one library that is always at hand; others would have to be registered.
  if (imp.guid == LIBID_stdole2) return Stdole2()->GetTypeInfoOfGuid(r.guid, out);
  return TYPE_E_CANTLOADLIBRARY;
}
