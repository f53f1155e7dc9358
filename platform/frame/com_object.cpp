/*
 * Reference-counted base objects for COM classes, with the dispatch calls served from type
 * information. An interface request enters through ObjQueryInterface, which asks the virtual
 * FindInterface chain from the most derived class down to TComObject and adds a reference when a
 * pointer comes back. BindFactory has to run before Initialize, because the automation layer picks
 * up its factory there and the dispatch methods fail without one.
 */
#include "platform/frame/com_object.h"

#include "platform/com/connection_point.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"
#include "platform/frame/connection_points.h"

namespace {

// ProgID returns a reference, so the case without a factory needs a string that outlives the call.
const std::string kNoProgID;

}  // namespace

// --- TComObject ---

TComObject::TComObject() { CountComServerObject(TObjectCountChange::Created); }

TComObject::~TComObject() {
  if (factory_) factory_->Release();
  CountComServerObject(TObjectCountChange::Destroyed);
}

void TComObject::Initialize() {}

void TComObject::BindFactory(TComObjectFactory* factory) {
  // Adding the new reference before dropping the old one keeps the factory alive when the same one
  // is bound again.
  if (factory) factory->AddRef();
  if (factory_) factory_->Release();
  factory_ = factory;
}

const IID& TComObject::ErrorIID() const { return factory_ ? factory_->ErrorIID() : IID_IUnknown; }

const std::string& TComObject::ProgID() const { return factory_ ? factory_->ProgID() : kNoProgID; }

HRESULT TComObject::SafeCallException(std::exception_ptr failure) noexcept {
  return HandleSafeCallException(std::move(failure), ErrorIID(), ProgID());
}

HRESULT TComObject::ObjQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // FindInterface adds no reference, so the caller's own is added below, and only on success; on
  // failure the caller's pointer is set to null.
  void* found = FindInterface(riid);
  *ppv = found;
  if (!found) return E_NOINTERFACE;
  ObjAddRef();
  return S_OK;
}

ULONG TComObject::ObjAddRef() { return ++refCount_; }

ULONG TComObject::ObjRelease() {
  if (refCount_ == 0) return 0;  // only while destroying: the object is already on its way out
  ULONG count = --refCount_;
  // A reference taken and dropped during destruction moves the count from 0 to 1 and back to 0;
  // the flag stops that second zero from deleting again.
  if (count == 0 && !destroying_) {
    destroying_ = true;
    delete this;
  }
  // The local copy is returned because the member is gone once the object has been deleted.
  return count;
}

HRESULT TComObject::InterfaceSupportsErrorInfo(REFIID riid) { return FindInterface(riid) ? S_OK : S_FALSE; }

void* TComObject::FindInterface(REFIID iid) {
  if (iid == IID_IUnknown) return GetUnknown();
  if (iid == ISupportErrorInfo::iid) return static_cast<ISupportErrorInfo*>(this);
  if (iid == IID_IConnectionPointContainer && connectionPoints_)
    return static_cast<IConnectionPointContainer*>(connectionPoints_);
  return nullptr;
}

// --- TTypedComObject ---

TTypedComObjectFactory* TTypedComObject::TypedFactory() const {
  return dynamic_cast<TTypedComObjectFactory*>(Factory());
}

HRESULT TTypedComObject::GetClassInfo(ITypeInfo** ppTI) {
  if (!ppTI) return E_POINTER;
  *ppTI = nullptr;
  TTypedComObjectFactory* factory = TypedFactory();
  if (!factory || !factory->ClassInfo()) return E_UNEXPECTED;
  *ppTI = factory->ClassInfo();
  (*ppTI)->AddRef();
  return S_OK;
}

void* TTypedComObject::FindInterface(REFIID iid) {
  if (iid == IProvideClassInfo::iid) return static_cast<IProvideClassInfo*>(this);
  return TComObject::FindInterface(iid);
}

// --- TAutoObject ---

void TAutoObject::Initialize() {
  TTypedComObject::Initialize();
  autoFactory_ = dynamic_cast<TAutoObjectFactory*>(Factory());
}

// The DispIID test also prevents endless recursion: if the default interface were IID_IDispatch
// itself, the call would ask for the same identifier again.
void* TAutoObject::FindInterface(REFIID iid) {
  // IDispatch is the default interface itself: a dual interface's first slots are IDispatch's.
  if (iid == IID_IDispatch && autoFactory_ && autoFactory_->DispIID() != IID_IDispatch)
    return FindInterface(autoFactory_->DispIID());
  return TTypedComObject::FindInterface(iid);
}

HRESULT TAutoObject::DispGetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  if (!autoFactory_) {
    *pctinfo = 0;
    return E_UNEXPECTED;
  }
  *pctinfo = 1;
  return S_OK;
}

HRESULT TAutoObject::DispGetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  if (!autoFactory_) return E_UNEXPECTED;
  // Only index 0 exists, matching the count of 1 from DispGetTypeInfoCount.
  if (iTInfo != 0) return DISP_E_BADINDEX;
  *ppTInfo = autoFactory_->DispTypeInfo();
  (*ppTInfo)->AddRef();
  return S_OK;
}

HRESULT TAutoObject::DispGetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!autoFactory_) return E_UNEXPECTED;
  if (cNames > 0 && (!rgszNames || !rgDispId)) return E_INVALIDARG;
  return autoFactory_->DispTypeInfo()->GetIDsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT TAutoObject::DispInvoke(void* defaultInterface, DISPID dispIdMember, REFIID, LCID, WORD wFlags,
                                DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                UINT* puArgErr) {
  if (!autoFactory_) return E_UNEXPECTED;
  return autoFactory_->DispTypeInfo()->Invoke(defaultInterface, dispIdMember, wFlags, pDispParams, pVarResult,
                                              pExcepInfo, puArgErr);
}
