// Internal header, not API: the ITypeLib and ITypeInfo objects over a checked type library
// model. Code outside platform/automation reaches them through LoadTypeLib and the interfaces.
//
// Ownership and lifetime. A TypeLibImpl owns one TypeInfoImpl per type description (plus the
// interface view of each dual interface). The type information objects have no count of their
// own: AddRef and Release on any of them count on the library, so a held ITypeInfo keeps its
// whole library alive and no cycle between library and type information can leak. The built-in
// stdole2 library is never freed; its counts do nothing.
//
// Dual interfaces. The library's entry for a dual interface (GetTypeInfo, GetTypeInfoOfGuid, a
// coclass's implemented interface) is its dispatch view: TKIND_DISPATCH with TYPEFLAG_FDUAL.
// GetRefTypeOfImplType(-1) on it gives the interface view, TKIND_INTERFACE with the same GUID and
// flags. Both views list the same functions (own functions only, IDispatch's are not repeated),
// with the same DISPIDs, vtable slots (oVft) and full parameter lists, the [out, retval]
// parameter included; they differ in typekind and funckind (FUNC_DISPATCH in the dispatch view,
// FUNC_PUREVIRTUAL in the interface view). So ITypeInfo::Invoke calls the vtable through either.
//
// Threads. The objects are immutable after construction and may be used from any thread; the
// reference count (the library's; a type information object counts on its library) is atomic.
// The built-in stdole2 library keeps its first reference forever.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/automation/type_lib_format.h"
#include "platform/com/com_object_base.h"
#include "platform/com/com_ptr.h"

class TypeLibImpl;

// HREFTYPE that the dispatch view of a dual interface gives for index -1: its interface view.
inline constexpr HREFTYPE kHrefDualInterfaceView = 0xFFFFFFFE;

class TypeInfoImpl final : public ITypeInfo {
 public:
  enum class View { Declared, DualDispatch, DualInterface };

  TypeInfoImpl(TypeLibImpl* lib, uint32_t index, View view);
  TypeInfoImpl(const TypeInfoImpl&) = delete;
  TypeInfoImpl& operator=(const TypeInfoImpl&) = delete;
  ~TypeInfoImpl() = default;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ITypeInfo
  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;
  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override;
  HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
  void ReleaseVarDesc(VARDESC* pVarDesc) override;
  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
  HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override;
  HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;

 private:
  const typelib::Type& Model() const;
  // Index of the function (or, when none, -1) and of the variable with memid.
  int FindFunc(MEMBERID memid) const;
  int FindVar(MEMBERID memid) const;

  TypeLibImpl* lib_;
  uint32_t index_;
  View view_;
  TYPEATTR attr_{};
  std::vector<FUNCDESC> funcs_;
  std::vector<std::vector<ELEMDESC>> params_;
  std::vector<VARDESC> vars_;
  std::vector<VARIANT> values_;
  // UTF-16 names for name lookups: funcNames_[i][0] is the function, the rest its parameters.
  std::vector<std::vector<std::u16string>> funcNames_;
  std::vector<std::u16string> varNames_;
};

class TypeLibImpl final : public SharedComObjectBase<ITypeLib> {
 public:
  // A library over a checked model (from typelib::Parse); image is the bytes it was read from,
  // handed out by GetTypeLibImage. The result holds the first reference.
  static ComPtr<ITypeLib> Create(typelib::Library model, std::vector<uint8_t> image);
  // The built-in stdole2 library: created on first use, never freed, shared by all threads.
  static TypeLibImpl* Stdole2();

  // ITypeLib
  UINT GetTypeInfoCount() override;
  HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override;
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override;
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override;
  HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override;
  void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override;
  HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override;

  // For the type information objects and the loader.
  const typelib::Library& model() const { return model_; }
  const std::vector<uint8_t>& image() const { return image_; }
  const TYPEDESC& Node(uint32_t index) const { return nodes_[index]; }
  TypeInfoImpl* Entry(uint32_t index) const { return entries_[index].get(); }
  TypeInfoImpl* InterfaceView(uint32_t index) const { return interfaceViews_[index].get(); }
  // The type information a reference of this library names, with a reference added.
  HRESULT ResolveRef(HREFTYPE ref, ITypeInfo** out);

 private:
  TypeLibImpl(typelib::Library model, std::vector<uint8_t> image);
  ~TypeLibImpl() override = default;

  const typelib::Library model_;
  const std::vector<uint8_t> image_;
  std::vector<TYPEDESC> nodes_;
  std::vector<std::unique_ptr<TypeInfoImpl>> entries_;
  std::vector<std::unique_ptr<TypeInfoImpl>> interfaceViews_;  // null except for dual interfaces
  TLIBATTR attr_{};
};

// Case-insensitive comparison of names, ASCII letters only, as name lookups compare them.
bool NamesEqual(std::u16string_view a, std::u16string_view b);
