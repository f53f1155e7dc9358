// Test support: hand-built ITypeInfo and ITypeLib objects, so the dispatch engine and the
// automation frame can be tested with descriptions that a test states in a few lines (and with
// damaged ones that no compiler would write). Not part of any library.
//
// The fakes count their references and every description they hand out, so a test can check
// that the code under test gave back all of them. Belongs to the test's thread.
#pragma once

#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch_invoke.h"
#include "platform/automation/type_info.h"
#include "platform/com/com_object_base.h"
#include "platform/com/com_ptr.h"

namespace fake {

// A type as a chain of VARTYPEs: {VT_PTR, VT_VARIANT} is VARIANT*, {VT_SAFEARRAY, VT_I4} is
// SAFEARRAY(long). A chain ending in VT_USERDEFINED names the reference `ref`.
struct Type {
  // Outermost type first. An empty chain gives a description that is all zero.
  std::vector<VARTYPE> chain;
  // Read just for the VT_USERDEFINED link. It is a value that AddUserType returned, or the index
  // of an implemented type.
  HREFTYPE ref = 0;
};
inline Type T(VARTYPE vt) { return Type{{vt}}; }
inline Type Ptr(VARTYPE vt) { return Type{{VT_PTR, vt}}; }
inline Type UserDefined(HREFTYPE ref) { return Type{{VT_USERDEFINED}, ref}; }
inline Type PtrToUserDefined(HREFTYPE ref) { return Type{{VT_PTR, VT_USERDEFINED}, ref}; }
inline Type PtrPtrToUserDefined(HREFTYPE ref) { return Type{{VT_PTR, VT_PTR, VT_USERDEFINED}, ref}; }

struct Param {
  std::string name;
  Type type;
  USHORT flags = PARAMFLAG_FIN;
};
inline Param In(std::string name, Type type) { return Param{std::move(name), std::move(type), PARAMFLAG_FIN}; }
inline Param Retval(std::string name, Type type) {
  // The type is used as given, so a test must write the pointer of an out parameter itself, for
  // example Ptr(VT_I4).
  return Param{std::move(name), std::move(type), PARAMFLAG_FOUT | PARAMFLAG_FRETVAL};
}
inline Param Optional(std::string name, Type type) {
  return Param{std::move(name), std::move(type), PARAMFLAG_FIN | PARAMFLAG_FOPT};
}

struct Func {
  std::string name;
  MEMBERID memid = 0;
  // The vtable slot as a plain index over the whole table, base slots included; nothing works it
  // out from the order of the functions.
  SHORT slot = 0;
  std::vector<Param> params;
  INVOKEKIND invkind = INVOKE_FUNC;
  Type result = T(VT_HRESULT);
  FUNCKIND kind = FUNC_PUREVIRTUAL;
};

// Compares ASCII names one character at a time, so "VALUE" matches "value". A character above 127
// in the wanted name makes the match fail. The casts to unsigned char are needed because tolower
// is undefined for negative values.
inline bool SameNameIgnoringCase(std::u16string_view a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] > 127) return false;
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

class TypeLib;

// A type description that a test fills in with SetBase, AddImpl, AddUserType and AddFunc before
// the code under test reads it through ITypeInfo. The descriptions handed out are pointers into
// this object and not copies, so they are valid while it lives. The Get calls for attributes and
// functions raise one shared count and the Release calls lower it, which is what Outstanding
// reports.
class TypeInfo final : public ComObjectBase<ITypeInfo> {
 public:
  TypeInfo(TYPEKIND kind, const GUID& guid, std::string name, std::string doc = {}, WORD flags = 0) {
    attr_.guid = guid;
    attr_.typekind = kind;
    attr_.wTypeFlags = flags;
    attr_.wMajorVerNum = 1;
    name_ = std::move(name);
    doc_ = std::move(doc);
  }

  static ComPtr<TypeInfo> Make(TYPEKIND kind, const GUID& guid, std::string name, std::string doc = {},
                               WORD flags = 0) {
    // Attach takes over the reference that the new object starts with, without adding another.
    return ComPtr<TypeInfo>::Attach(new TypeInfo(kind, guid, std::move(name), std::move(doc), flags));
  }

  // An interface's base: reference 0, implemented type 0. Its slots come first in the vtable.
  void SetBase(ComPtr<ITypeInfo> base, WORD baseSlots) {
    // Goes in at the front so that the base is reference 0 even when AddImpl was called earlier;
    // types added before it then move up by one.
    impls_.insert(impls_.begin(), Impl{std::move(base), 0});
    attr_.cImplTypes = static_cast<WORD>(impls_.size());
    // The size is counted in slots here: a base of 7 and two functions give 9. AddFunc computes
    // the same sum, so SetBase and AddFunc may come in either order.
    attr_.cbSizeVft = static_cast<WORD>(baseSlots + funcs_.size());
    baseSlots_ = baseSlots;
  }
  // A coclass's implemented interface, with IMPLTYPEFLAG_* flags; its reference is its index.
  void AddImpl(ComPtr<ITypeInfo> info, INT flags) {
    impls_.push_back(Impl{std::move(info), flags});
    attr_.cImplTypes = static_cast<WORD>(impls_.size());
  }
  // A type that parameters refer to through VT_USERDEFINED; returns its reference.
  HREFTYPE AddUserType(ComPtr<ITypeInfo> info) {
    userTypes_.push_back(std::move(info));
    // The first user type gets 1000, the next 1001, which keeps them apart from the indexes of
    // implemented types.
    return static_cast<HREFTYPE>(kUserTypeBase + userTypes_.size() - 1);
  }
  void AddFunc(const Func& f) {
    // A deque does not move its elements when it grows at the end, so the pointers kept in funcs_
    // and the descriptions already handed out stay valid.
    Entry& e = entries_.emplace_back();
    e.name = f.name;
    for (const Param& p : f.params) e.paramNames.push_back(p.name);
    // Sized once, before the address of the data is stored in the description below. Adding
    // parameters later could move them and leave that address dangling.
    e.params.resize(f.params.size());
    for (size_t i = 0; i < f.params.size(); ++i) {
      e.params[i].tdesc = Build(f.params[i].type);
      e.params[i].paramdesc.wParamFlags = f.params[i].flags;
    }
    FUNCDESC& d = e.desc;
    d.memid = f.memid;
    d.funckind = f.kind;
    d.invkind = f.invkind;
    d.callconv = CC_STDCALL;
    d.cParams = static_cast<SHORT>(f.params.size());
    // Optional parameters are marked by the flag on each one; this count stays 0 even when there
    // are some.
    d.cParamsOpt = 0;
    // The slot is stored unchanged, not multiplied by the size of a pointer.
    d.oVft = f.slot;
    d.lprgelemdescParam = e.params.empty() ? nullptr : e.params.data();
    d.elemdescFunc.tdesc = Build(f.result);
    d.wFuncFlags = 0;
    funcs_.push_back(&e);
    attr_.cFuncs = static_cast<WORD>(funcs_.size());
    attr_.cbSizeVft = static_cast<WORD>(baseSlots_ + funcs_.size());
  }
  // Overrides the computed size, for a type whose slots have no described functions. A later
  // AddFunc or SetBase computes it again, so call this last.
  void SetVtableSlots(WORD slots) { attr_.cbSizeVft = slots; }
  // Takes no reference: the library holds its types, and a reference back would keep both alive
  // for good. The library must therefore be alive when GetContainingTypeLib is called.
  void SetContainingLib(ITypeLib* lib) { lib_ = lib; }

  const std::string& Name() const { return name_; }
  const GUID& Guid() const { return attr_.guid; }
  // Descriptions handed out and not yet given back.
  int Outstanding() const { return outstanding_; }

  // ITypeInfo
  HRESULT GetTypeAttr(TYPEATTR** pp) override {
    if (!pp) return E_POINTER;
    ++outstanding_;
    *pp = &attr_;
    return S_OK;
  }
  // The pointer is ignored, as there is nothing to free; the call just has to pair with a
  // successful GetTypeAttr.
  void ReleaseTypeAttr(TYPEATTR*) override { --outstanding_; }
  HRESULT GetFuncDesc(UINT index, FUNCDESC** pp) override {
    if (!pp) return E_POINTER;
    // The index counts this type's own functions in the order they were added, without those of
    // the base. A refused call hands nothing out and so does not raise the count.
    if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
    ++outstanding_;
    *pp = &funcs_[index]->desc;
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC*) override { --outstanding_; }
  HRESULT GetVarDesc(UINT, VARDESC**) override { return TYPE_E_ELEMENTNOTFOUND; }
  void ReleaseVarDesc(VARDESC*) override {}
  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    for (const Entry* e : funcs_) {
      if (e->desc.memid != memid) continue;
      // The member's name comes first, then its parameters, as far as max allows: with max 2, a
      // function of three parameters gives its own name and the first parameter. The caller frees
      // the strings. If several functions share a memid, the first one added answers.
      if (max > 0) names[(*count)++] = AnsiToBstr(e->name);
      for (const std::string& p : e->paramNames)
        if (*count < max) names[(*count)++] = AnsiToBstr(p);
      return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // The reference of an implemented type is simply its index, which GetRefTypeInfo turns back into
  // the type.
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (!ref) return E_POINTER;
    if (index >= impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ref = index;
    return S_OK;
  }
  HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
    if (!flags) return E_POINTER;
    if (index >= impls_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = impls_[index].flags;
    return S_OK;
  }
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (count == 0) return S_OK;
    if (!names || !ids) return E_INVALIDARG;
    // Marks all results as unknown before the search, so after a failure the names that were not
    // resolved can be told from the ones that were.
    for (UINT i = 0; i < count; ++i) ids[i] = MEMBERID_NIL;
    // The first name is the member and the others are its parameters, whose id is their position:
    // for a member Add(a, b), the names "add" and "B" give its memid and 1.
    const Entry* found = FindByName(names[0]);
    if (!found) return DISP_E_UNKNOWNNAME;
    ids[0] = found->desc.memid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
      hr = DISP_E_UNKNOWNNAME;
      for (size_t p = 0; p < found->paramNames.size(); ++p) {
        if (SameNameIgnoringCase(names[i], found->paramNames[p])) {
          ids[i] = static_cast<MEMBERID>(p);
          hr = S_OK;
          break;
        }
      }
      // Stops at the first unknown parameter name; the results after it stay MEMBERID_NIL.
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    // Passes itself to the dispatch engine as the description to work from, so a call through this
    // object runs the engine's code and not an imitation of it.
    return InvokeFromTypeInfo(this, instance, memid, flags, params, result, excepInfo, argErr);
  }
  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    std::string n, d;
    // MEMBERID_NIL asks about the type itself. For a member just the name is known, so its doc
    // string comes back null.
    if (memid == MEMBERID_NIL) {
      n = name_;
      d = doc_;
    } else {
      const Entry* e = nullptr;
      // Runs to the end without stopping, so among functions that share a memid the last one added
      // answers, while GetNames takes the first. Members of the base are not searched.
      for (const Entry* f : funcs_)
        if (f->desc.memid == memid) e = f;
      if (!e) return TYPE_E_ELEMENTNOTFOUND;
      n = e->name;
    }
    if (name) *name = AnsiToBstr(n);
    // Each result is optional, and a type without a doc string yields null and not an empty
    // string.
    if (doc) *doc = d.empty() ? nullptr : AnsiToBstr(d);
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
  }
  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    // References from 1000 up are user types and lower ones are implemented types: 1001 is
    // userTypes_[1], and 1 is impls_[1]. The first comparison also keeps the unsigned subtraction
    // from wrapping. The pointer goes out with a reference that the caller must release.
    if (ref >= kUserTypeBase && ref - kUserTypeBase < userTypes_.size())
      *pp = userTypes_[ref - kUserTypeBase].get();
    else if (ref < impls_.size())
      *pp = impls_[ref].info.get();
    if (!*pp) return TYPE_E_ELEMENTNOTFOUND;
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
    // A type that was never added to a library has nothing to report. Otherwise the library is
    // returned with a reference for the caller, although this object holds none itself.
    if (!lib_) return E_NOTIMPL;
    if (lib) {
      *lib = lib_;
      lib_->AddRef();
    }
    if (index) *index = 0;
    return S_OK;
  }

 private:
  // Leaves the references 0 to 999 to implemented types.
  static constexpr HREFTYPE kUserTypeBase = 1000;

  // A function with the storage its description points into. Since desc holds the address of the
  // params data, an Entry must not be copied: the copy's desc would still point at the original's
  // parameters.
  struct Entry {
    std::string name;
    std::vector<std::string> paramNames;
    std::vector<ELEMDESC> params;
    FUNCDESC desc{};
  };
  struct Impl {
    ComPtr<ITypeInfo> info;
    INT flags;
  };

  // Private, so a test cannot put the object on the stack or delete it; it goes away with its last
  // reference.
  ~TypeInfo() override = default;

  // Builds the TYPEDESC of a chain; inner nodes live as long as this type information.
  TYPEDESC Build(const Type& type) {
    TYPEDESC inner{};
    // Works from the innermost type outwards. For {VT_PTR, VT_VARIANT} the first pass makes the
    // VARIANT node, and the second stores that node and makes a pointer node aimed at it. The
    // outermost node is returned by value.
    for (size_t i = type.chain.size(); i-- > 0;) {
      TYPEDESC node{};
      node.vt = type.chain[i];
      if (node.vt == VT_USERDEFINED) node.hreftype = type.ref;
      if (i + 1 < type.chain.size()) {
        // nodes_ is a deque for the same reason as entries_: the address taken on the next line
        // must survive later additions.
        nodes_.push_back(inner);
        node.lptdesc = &nodes_.back();
      }
      inner = node;
    }
    return inner;
  }

  const Entry* FindByName(LPOLESTR name) const {
    if (!name) return nullptr;
    std::u16string_view wanted(name);
    for (const Entry* e : funcs_)
      if (SameNameIgnoringCase(wanted, e->name)) return e;
    // Inherited members resolve through the base.
    if (!impls_.empty() && attr_.typekind != TKIND_COCLASS) {
      // The search goes up through bases that are also fakes, so a derived type finds inherited
      // names with the base's memid. A base of another class ends the search. A coclass is left
      // out above because its first implemented interface is not a base.
      if (auto* base = dynamic_cast<TypeInfo*>(impls_[0].info.get())) return base->FindByName(name);
    }
    return nullptr;
  }

  int outstanding_ = 0;
  TYPEATTR attr_{};
  std::string name_, doc_;
  // Kept so that AddFunc can compute the vtable size again after SetBase.
  WORD baseSlots_ = 0;
  std::deque<Entry> entries_;
  // Points into entries_, in the order that GetFuncDesc uses for its index.
  std::vector<Entry*> funcs_;
  std::deque<TYPEDESC> nodes_;
  std::vector<Impl> impls_;
  std::vector<ComPtr<ITypeInfo>> userTypes_;
  ITypeLib* lib_ = nullptr;  // not owned: the library owns its types
};

// A library that keeps a reference to each type added to it and answers by index or by GUID. Its
// own attributes are not counted when handed out; the count of outstanding descriptions belongs to
// the single types.
class TypeLib final : public ComObjectBase<ITypeLib> {
 public:
  static ComPtr<TypeLib> Make(std::string name, const GUID& guid = GUID_NULL) {
    auto* lib = new TypeLib();
    lib->name_ = std::move(name);
    lib->attr_.guid = guid;
    lib->attr_.syskind = SYS_WIN32;
    lib->attr_.wMajorVerNum = 1;
    lib->attr_.lcid = 0x409;
    return ComPtr<TypeLib>::Attach(lib);
  }
  // The type learns of its library here, and GetContainingTypeLib works from then on.
  void Add(ComPtr<TypeInfo> info) {
    info->SetContainingLib(this);
    types_.push_back(std::move(info));
  }

  // ITypeLib
  UINT GetTypeInfoCount() override { return static_cast<UINT>(types_.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** pp) override {
    if (!pp) return E_POINTER;
    if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pp = types_[index].get();
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_POINTER;
    if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    TYPEATTR* attr = nullptr;
    types_[index]->GetTypeAttr(&attr);
    *kind = attr->typekind;
    // Gives the attributes back at once, so this query does not show up in the type's count of
    // outstanding descriptions.
    types_[index]->ReleaseTypeAttr(attr);
    return S_OK;
  }
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    for (auto& t : types_) {
      // The first type with this GUID wins; if none has it, the result stays null.
      if (t->Guid() == guid) {
        *pp = t.get();
        t->AddRef();
        return S_OK;
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** pp) override {
    if (!pp) return E_POINTER;
    *pp = &attr_;
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR*) override {}
  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    // Index -1 means the library itself. Any other valid index is passed on to that type, which
    // describes itself as a whole.
    if (index == -1) {
      if (name) *name = AnsiToBstr(name_);
      if (doc) *doc = nullptr;
      if (helpContext) *helpContext = 0;
      if (helpFile) *helpFile = nullptr;
      return S_OK;
    }
    if (index < 0 || static_cast<size_t>(index) >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
    return types_[index]->GetDocumentation(MEMBERID_NIL, name, doc, helpContext, helpFile);
  }

 private:
  // Private, so that Make is the way to create one and the object starts out held by a ComPtr.
  TypeLib() = default;
  ~TypeLib() override = default;

  std::string name_;
  TLIBATTR attr_{};
  std::vector<ComPtr<TypeInfo>> types_;
};

// IUnknown's and IDispatch's own descriptions are not needed to call the members after them;
// this stands for stdole2's IDispatch as a base: seven slots, no callable members.
inline ComPtr<TypeInfo> DispatchBase() {
  auto info = TypeInfo::Make(TKIND_INTERFACE, IID_IDispatch, "IDispatch");
  // The slots are set by hand because no functions are added here. SetBase does not read this
  // number, so a test still passes 7 as baseSlots, and the first function of the derived interface
  // is then slot 7.
  info->SetVtableSlots(7);
  return info;
}

}  // namespace fake
