// The automation-server frame's objects: TComObject (reference count, IUnknown, ISupportErrorInfo,
// the method guard, being counted by the COM server), TTypedComObject (adds IProvideClassInfo) and
// TAutoObject (adds IDispatch served from the type information of the default interface).
//
// A concrete automation class derives from TAutoObjectImpl<TClass, IInterface>, which implements
// the IUnknown and IDispatch slots of its dual interface by forwarding them to the frame, so the
// class itself only writes the interface's own methods:
//
//   class TSimpleOskarn : public TAutoObjectImpl<TSimpleOskarn, ISimpleOskarn> {
//    public:
//     HRESULT AreYouThere(VARIANT_BOOL* Value) override {
//       return SafeCall([&] { *Value = VARIANT_TRUE; });
//     }
//   };
//   // While the program initialises (the type library is the program's own):
//   new TAutoObjectFactory(typeLib, ComClassOf<TSimpleOskarn>("TSimpleOskarn"),
//                          CLSID_SimpleOskarn, TClassInstancing::ciMultiInstance,
//                          TThreadingModel::tmApartment);
//
// A class with events creates its connection points in Initialize (see connection_points.h);
// the object then answers IConnectionPointContainer on its own identity:
//
//   void TPartServer::Initialize() {
//     TAutoObjectImpl::Initialize();
//     FConnectionPoints = std::make_unique<TConnectionPoints>(*this);
//     if (AutoFactory()->EventTypeInfo())
//       FConnectionPoints->CreateConnectionPoint(AutoFactory()->EventIID(), TConnectionKind::ckMulti);
//   }
//
// A class that implements further interfaces besides its dual one overrides FindInterface (calling
// its base) and, because every interface has its own IUnknown slots, declares QueryInterface,
// AddRef and Release once more, forwarding them to ObjQueryInterface, ObjAddRef and ObjRelease.
//
// Ownership and threads: an object is created with one reference held by its creator and deletes
// itself when its count returns to zero. It belongs to the single-threaded apartment that created
// it; its reference count is not atomic. While it exists it is counted by the COM server count
// (com_server_count.h). It holds a reference to its factory, so the factory outlives it.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/type_info.h"
#include "platform/frame/safecall_exception.h"

class TComObjectFactory;
class TTypedComObjectFactory;
class TAutoObjectFactory;
class TConnectionPoints;

class TComObject : public ISupportErrorInfo {
 public:
  TComObject(const TComObject&) = delete;
  TComObject& operator=(const TComObject&) = delete;

  // The initialisation step, run once right after construction (by the factory, before anyone
  // else sees the object). Overrides call their base first. May raise; the factory then destroys
  // the object and the creation fails.
  virtual void Initialize();

  // The object's identity: the IUnknown that QueryInterface answers for IID_IUnknown. No
  // reference is added.
  IUnknown* GetUnknown() { return static_cast<ISupportErrorInfo*>(this); }

  // The factory that made the object; null for an object constructed directly.
  TComObjectFactory* Factory() const { return factory_; }
  // The interface of the object's failures, and the source its error information names: the
  // factory's error interface (IUnknown without a factory) and ProgID (empty without a factory).
  const IID& ErrorIID() const;
  const std::string& ProgID() const;

  ULONG RefCount() const { return refCount_; }

  // The method guard every interface method runs its body in: S_OK (or the HRESULT the body
  // returns) on success; a failure raised by the body becomes error information and a result
  // through SafeCallException.
  template <class Body>
  HRESULT SafeCall(Body&& body) noexcept {
    try {
      if constexpr (std::is_same_v<decltype(body()), HRESULT>) {
        return body();
      } else {
        body();
        return S_OK;
      }
    } catch (...) {
      return SafeCallException(std::current_exception());
    }
  }
  // Error information with ErrorIID(), ProgID() as source, the message and the help context;
  // E_UNEXPECTED or the failure's own negative COM code (safecall_exception.h).
  virtual HRESULT SafeCallException(std::exception_ptr failure) noexcept;

  // The object's own IUnknown, which every interface of the object forwards to.
  HRESULT ObjQueryInterface(REFIID riid, void** ppv);
  ULONG ObjAddRef();
  ULONG ObjRelease();

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return ObjQueryInterface(riid, ppv); }
  ULONG AddRef() override { return ObjAddRef(); }
  ULONG Release() override { return ObjRelease(); }

  // ISupportErrorInfo: S_OK for every interface the object answers, S_FALSE for any other.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // Whether instances of the class implement iid, asked by factories before any instance exists.
  // TAutoObjectImpl answers for its dual interface; a class with more interfaces hides this.
  static bool ClassImplements(REFIID) { return false; }

 protected:
  // Holds the creator's reference and is counted by the COM server count.
  TComObject();
  // The destruction step: runs when the last reference is released. References taken and
  // dropped while it runs (a sink releasing its hold on the object) do not destroy it again.
  virtual ~TComObject();

  // The interface pointer of the object for iid, without adding a reference; null when the
  // object does not implement it. Overrides answer their own interfaces and call their base.
  virtual void* FindInterface(REFIID iid);

 private:
  friend class TComObjectFactory;
  friend class TConnectionPoints;

  // Called by the factory before Initialize; the object holds a reference to the factory.
  void BindFactory(TComObjectFactory* factory);

  ULONG refCount_ = 1;
  bool destroying_ = false;
  TComObjectFactory* factory_ = nullptr;
  TConnectionPoints* connectionPoints_ = nullptr;  // owned by the derived class
};

class TTypedComObject : public TComObject, public IProvideClassInfo {
 public:
  // The factory, when it is a typed one (it is for every object a typed factory made).
  TTypedComObjectFactory* TypedFactory() const;

  // IUnknown (the slots of IProvideClassInfo)
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return ObjQueryInterface(riid, ppv); }
  ULONG AddRef() override { return ObjAddRef(); }
  ULONG Release() override { return ObjRelease(); }

  // IProvideClassInfo: the type information of the object's coclass.
  HRESULT GetClassInfo(ITypeInfo** ppTI) override;

 protected:
  TTypedComObject() = default;
  ~TTypedComObject() override = default;
  void* FindInterface(REFIID iid) override;
};

class TAutoObject : public TTypedComObject {
 public:
  // Binds the object to its automation factory.
  void Initialize() override;

  // The automation factory; null for an object that was not made by one.
  TAutoObjectFactory* AutoFactory() const { return autoFactory_; }

 protected:
  TAutoObject() = default;
  ~TAutoObject() override = default;

  // Answers IDispatch with the object's default interface.
  void* FindInterface(REFIID iid) override;

  // IDispatch, served from the type information of the default interface. The interface
  // identifier and locale given to GetIDsOfNames and Invoke are not used. Without an automation
  // factory every call fails with E_UNEXPECTED.
  HRESULT DispGetTypeInfoCount(UINT* pctinfo);
  HRESULT DispGetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo);
  HRESULT DispGetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId);
  // Calls the member on defaultInterface, the object's pointer for its default interface.
  HRESULT DispInvoke(void* defaultInterface, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

 private:
  TAutoObjectFactory* autoFactory_ = nullptr;
};

// The base of a concrete automation class TClass whose default interface is the dual interface
// TInterface (which derives from IDispatch).
template <class TClass, class TInterface>
class TAutoObjectImpl : public TAutoObject, public TInterface {
  static_assert(std::is_base_of_v<IDispatch, TInterface>, "the default interface must be a dual interface");

 public:
  using DefaultInterface = TInterface;

  static bool ClassImplements(REFIID iid) { return iid == TInterface::iid; }

  // IUnknown (every base's slots)
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return ObjQueryInterface(riid, ppv); }
  ULONG AddRef() override { return ObjAddRef(); }
  ULONG Release() override { return ObjRelease(); }

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override { return DispGetTypeInfoCount(pctinfo); }
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    return DispGetTypeInfo(iTInfo, lcid, ppTInfo);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
    return DispGetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
  }
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    return DispInvoke(static_cast<TInterface*>(this), dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult,
                      pExcepInfo, puArgErr);
  }

 protected:
  TAutoObjectImpl() = default;
  ~TAutoObjectImpl() override = default;

  void* FindInterface(REFIID iid) override {
    if (iid == TInterface::iid) return static_cast<TInterface*>(this);
    return TAutoObject::FindInterface(iid);
  }
};
