// Class factories of the automation-server frame and the process-wide list of them.
//
// TComObjectFactory is the IClassFactory of one C++ class: it knows the class identifier, the
// class name, description and ProgID, the instancing and threading settings, and makes
// initialised instances. TTypedComObjectFactory takes the name and description from the coclass
// in a type library; TAutoObjectFactory also finds the coclass's default interface (served through
// IDispatch and used as the error interface) and its default source interface (the events).
//
// Ownership: a factory is created with new and holds one reference for its creator, normally
// kept for the life of the process; it deletes itself when its count returns to zero. Every
// object it made holds a reference to it. While it exists it is in the process's factory list
// (ComClassManager), which the COM server object walks to register class objects and registry
// entries. Factories belong to the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_object_base.h"
#include "platform/com/com_ptr.h"
#include "platform/frame/com_object.h"

// How many instances one registered class object serves.
enum class TClassInstancing { ciInternal, ciSingleInstance, ciMultiInstance };
// The threading model written to the registry and used for the process's apartment.
enum class TThreadingModel { tmSingle, tmApartment, tmFree, tmBoth, tmNeutral };

// The C++ class a factory makes.
struct TComClass {
  std::string name;                        // the class's C++ name, used in messages ("TPartServer")
  std::function<TComObject*()> create;     // a new object holding its creator's one reference
  std::function<bool(REFIID)> implements;  // whether instances implement an interface
};

// The TComClass of T, a class derived from TComObject with a public default constructor.
template <class T>
TComClass ComClassOf(std::string name) {
  static_assert(std::is_base_of_v<TComObject, T>, "a COM class derives from TComObject");
  return TComClass{std::move(name), [] { return static_cast<TComObject*>(new T()); },
                   [](REFIID iid) { return T::ClassImplements(iid); }};
}

class TComObjectFactory : public SharedComObjectBase<IClassFactory> {
 public:
  TComObjectFactory(TComClass comClass, REFCLSID classId, std::string className, std::string description,
                    TClassInstancing instancing, TThreadingModel threadingModel);
  TComObjectFactory(const TComObjectFactory&) = delete;
  TComObjectFactory& operator=(const TComObjectFactory&) = delete;

  const TComClass& ComClass() const { return comClass_; }
  const CLSID& ClassID() const { return classId_; }
  const std::string& ClassName() const { return className_; }
  const std::string& Description() const { return description_; }
  // Empty unless a derived factory (or the program) sets one.
  const std::string& ProgID() const { return progId_; }
  TClassInstancing Instancing() const { return instancing_; }
  TThreadingModel ThreadingModel() const { return threadingModel_; }
  // The interface that failures of the objects' methods name in their error information.
  const IID& ErrorIID() const { return errorIid_; }
  // The outstanding LockServer(TRUE) calls.
  LONG LockCount() const { return lockCount_; }

  // Makes one object: constructs it, binds it to this factory and runs its initialisation step.
  // The caller owns the one reference the object holds. Raises what the construction or the
  // initialisation raises (the object is destroyed then).
  TComObject* CreateComObject();

  // IClassFactory. CreateInstance refuses an outer object (CLASS_E_NOAGGREGATION); an object
  // that does not answer riid is destroyed at once. LockServer counts in the COM server count;
  // an unlock without a matching lock is refused with E_UNEXPECTED.
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL fLock) override;

 protected:
  ~TComObjectFactory() override;

  void SetProgID(std::string progId) { progId_ = std::move(progId); }
  void SetClassName(std::string name) { className_ = std::move(name); }
  void SetDescription(std::string description) { description_ = std::move(description); }
  void SetErrorIID(const IID& iid) { errorIid_ = iid; }

 private:
  TComClass comClass_;
  CLSID classId_;
  std::string className_;
  std::string description_;
  std::string progId_;
  TClassInstancing instancing_;
  TThreadingModel threadingModel_;
  IID errorIid_ = IID_IUnknown;
  LONG lockCount_ = 0;
};

class TTypedComObjectFactory : public TComObjectFactory {
 public:
  // Reads the coclass classId from typeLib: its name becomes the class name, its help string the
  // description, and the library's name, a full stop and the class name the ProgID. Raises
  // "Type information missing for class %s" (the C++ class name) when the library has no coclass
  // with that identifier.
  TTypedComObjectFactory(ITypeLib* typeLib, TComClass comClass, REFCLSID classId, TClassInstancing instancing,
                         TThreadingModel threadingModel);

  ITypeLib* TypeLib() const { return typeLib_.get(); }
  // The coclass's type information.
  ITypeInfo* ClassInfo() const { return classInfo_.get(); }

 protected:
  ~TTypedComObjectFactory() override = default;

 private:
  ComPtr<ITypeLib> typeLib_;
  ComPtr<ITypeInfo> classInfo_;
};

class TAutoObjectFactory : public TTypedComObjectFactory {
 public:
  // Also finds the coclass's default interface, which becomes the error interface and the one
  // IDispatch serves, and its default source interface, if any. Raises "Incorrect type
  // information for class %s" when the coclass has no default interface and "Dispatch interface
  // missing from class %s" when the C++ class does not implement it.
  TAutoObjectFactory(ITypeLib* typeLib, TComClass comClass, REFCLSID classId,
                     TClassInstancing instancing = TClassInstancing::ciMultiInstance,
                     TThreadingModel threadingModel = TThreadingModel::tmApartment);

  // The default interface.
  const IID& DispIID() const { return dispIid_; }
  ITypeInfo* DispTypeInfo() const { return dispTypeInfo_.get(); }
  // The default source (event) interface; GUID_NULL and null when the coclass has none.
  const IID& EventIID() const { return eventIid_; }
  ITypeInfo* EventTypeInfo() const { return eventTypeInfo_.get(); }

 protected:
  ~TAutoObjectFactory() override = default;

 private:
  IID dispIid_ = GUID_NULL;
  ComPtr<ITypeInfo> dispTypeInfo_;
  IID eventIid_ = GUID_NULL;
  ComPtr<ITypeInfo> eventTypeInfo_;
};

// The process's factories, in order of creation. The main thread's; not thread-safe.
class TComClassManager {
 public:
  // Calls fn for each factory that exists when the walk starts and still exists when its turn
  // comes (fn may create or destroy factories).
  void ForEachFactory(const std::function<void(TComObjectFactory&)>& fn) const;
  // The factory of classId, or null.
  TComObjectFactory* GetFactoryFromClassID(REFCLSID classId) const;
  size_t Count() const { return factories_.size(); }

 private:
  friend class TComObjectFactory;
  void Add(TComObjectFactory* factory);
  void Remove(TComObjectFactory* factory);

  std::vector<TComObjectFactory*> factories_;
};

TComClassManager& ComClassManager();
