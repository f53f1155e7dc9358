/*
 * Creates COM objects on request and checks, while a factory is being built, that its class fits
 * the type library. The constructors work in layers: the base registers the factory with the class
 * manager, the typed layer reads the names from the coclass, and the automation layer picks the
 * default and event interfaces. CreateInstance goes through CreateComObject, which binds the
 * factory and then initialises the object. The manager holds plain pointers, so a factory has to
 * remove itself when it is destroyed.
 */
#include "platform/frame/com_object_factory.h"

#include <algorithm>

#include "platform/automation/bstr.h"
#include "platform/com/exception.h"
#include "platform/frame/com_server_count.h"
#include "platform/frame/safecall_exception.h"

namespace {

// Holds a type attribute for one scope and hands it back to the ITypeInfo that supplied it. That
// ITypeInfo is only borrowed and must outlive the holder; test the holder before using the arrow,
// since the attribute may be null.
class TypeAttrRef {
 public:
  explicit TypeAttrRef(ITypeInfo* info) : info_(info) {
    if (!info_ || FAILED(info_->GetTypeAttr(&attr_))) attr_ = nullptr;
  }
  TypeAttrRef(const TypeAttrRef&) = delete;
  TypeAttrRef& operator=(const TypeAttrRef&) = delete;
  ~TypeAttrRef() {
    if (attr_) info_->ReleaseTypeAttr(attr_);
  }
  const TYPEATTR* operator->() const { return attr_; }
  explicit operator bool() const { return attr_ != nullptr; }

 private:
  ITypeInfo* info_;
  TYPEATTR* attr_ = nullptr;
};

[[noreturn]] void RaiseForClass(const char* prefix, const std::string& className) {
  throw Exception(std::string(prefix) + className);
}

}  // namespace

// --- TComObjectFactory ---

TComObjectFactory::TComObjectFactory(TComClass comClass, REFCLSID classId, std::string className,
                                     std::string description, TClassInstancing instancing,
                                     TThreadingModel threadingModel)
    : comClass_(std::move(comClass)),
      classId_(classId),
      className_(std::move(className)),
      description_(std::move(description)),
      instancing_(instancing),
      threadingModel_(threadingModel) {
  // Registration happens before the derived constructors run. If one of them throws, this class's
  // destructor still runs and takes the factory out of the list.
  ComClassManager().Add(this);
}

TComObjectFactory::~TComObjectFactory() {
  ComClassManager().Remove(this);
  // Locks still held when the factory goes would otherwise keep the server count up forever.
  for (; lockCount_ > 0; --lockCount_) CountComServerObject(TObjectCountChange::Destroyed);
}

TComObject* TComObjectFactory::CreateComObject() {
  TComObject* object = comClass_.create ? comClass_.create() : nullptr;
  if (!object) throw EOleSysError(OleErrorMessage(E_OUTOFMEMORY), E_OUTOFMEMORY);
  // Binding comes first because TAutoObject::Initialize looks up its automation factory through
  // Factory().
  object->BindFactory(this);
  try {
    object->Initialize();
  } catch (...) {
    // Gives up the creator's reference, which destroys the half-initialised object unless
    // Initialize handed out others.
    object->ObjRelease();
    throw;
  }
  return object;
}

HRESULT TComObjectFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  return SafeCall(IID_IClassFactory, progId_, [&]() -> HRESULT {
    TComObject* object = CreateComObject();
    // The creation's temporary reference goes once the requested interface holds its own; an
    // object that does not answer is destroyed right here.
    HRESULT hr = object->ObjQueryInterface(riid, ppvObject);
    object->ObjRelease();
    return hr;
  });
}

HRESULT TComObjectFactory::LockServer(BOOL fLock) {
  if (fLock) {
    ++lockCount_;
    CountComServerObject(TObjectCountChange::Created);
    return S_OK;
  }
  // An unlock without a matching lock is refused, so it cannot take away a count that belongs to a
  // live object.
  if (lockCount_ == 0) return E_UNEXPECTED;
  --lockCount_;
  CountComServerObject(TObjectCountChange::Destroyed);
  return S_OK;
}

// --- TTypedComObjectFactory ---

TTypedComObjectFactory::TTypedComObjectFactory(ITypeLib* typeLib, TComClass comClass, REFCLSID classId,
                                               TClassInstancing instancing, TThreadingModel threadingModel)
    : TComObjectFactory(std::move(comClass), classId, {}, {}, instancing, threadingModel), typeLib_(typeLib) {
  const std::string& cppName = ComClass().name;
  if (!typeLib_ || FAILED(typeLib_->GetTypeInfoOfGuid(classId, classInfo_.put())) || !classInfo_)
    RaiseForClass("Type information missing for class ", cppName);
  {
    TypeAttrRef attr(classInfo_.get());
    if (!attr || attr->typekind != TKIND_COCLASS) RaiseForClass("Type information missing for class ", cppName);
  }
  BStr className, description, libraryName;
  classInfo_->GetDocumentation(MEMBERID_NIL, className.put(), description.put(), nullptr, nullptr);
  typeLib_->GetDocumentation(-1, libraryName.put(), nullptr, nullptr, nullptr);
  SetClassName(className.ansi());
  SetDescription(description.ansi());
  // A library named Parts with a coclass named Server gives the ProgID Parts.Server.
  SetProgID(libraryName.ansi() + "." + className.ansi());
}

// --- TAutoObjectFactory ---

TAutoObjectFactory::TAutoObjectFactory(ITypeLib* typeLib, TComClass comClass, REFCLSID classId,
                                       TClassInstancing instancing, TThreadingModel threadingModel)
    : TTypedComObjectFactory(typeLib, std::move(comClass), classId, instancing, threadingModel) {
  const std::string& cppName = ComClass().name;
  ITypeInfo* coclass = ClassInfo();
  WORD implCount = 0;
  {
    TypeAttrRef attr(coclass);
    // If the attribute cannot be read, the count stays 0, the loop is skipped and the missing
    // dispatch interface raises below.
    if (attr) implCount = attr->cImplTypes;
  }
  // The first interface marked default is the default interface, the first marked default and
  // source the default event interface; restricted entries are not offered to clients.
  for (UINT i = 0; i < implCount; ++i) {
    INT flags = 0;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags))) continue;
    // With default as 1, source as 2 and restricted as 4, flags of 1 mark the default interface
    // and 3 the event interface, while 2 and 5 are skipped.
    if ((flags & IMPLTYPEFLAG_FDEFAULT) == 0 || (flags & IMPLTYPEFLAG_FRESTRICTED) != 0) continue;
    const bool source = (flags & IMPLTYPEFLAG_FSOURCE) != 0;
    if (source ? eventTypeInfo_ != nullptr : dispTypeInfo_ != nullptr) continue;
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> info;
    if (FAILED(coclass->GetRefTypeOfImplType(i, &ref)) || FAILED(coclass->GetRefTypeInfo(ref, info.put())) || !info)
      continue;
    TypeAttrRef attr(info.get());
    if (!attr) continue;
    if (source) {
      eventIid_ = attr->guid;
      // The attribute holder still uses the raw ITypeInfo pointer; the member now keeps that
      // object alive until the holder releases the attribute at the end of this pass.
      eventTypeInfo_ = std::move(info);
    } else {
      dispIid_ = attr->guid;
      dispTypeInfo_ = std::move(info);
    }
  }
  if (!dispTypeInfo_) RaiseForClass("Incorrect type information for class ", cppName);
  if (!ComClass().implements || !ComClass().implements(dispIid_))
    RaiseForClass("Dispatch interface missing from class ", cppName);
  SetErrorIID(dispIid_);
}

// --- TComClassManager ---

TComClassManager& ComClassManager() {
  // Never destroyed: factories made for the life of the process unregister themselves during
  // static destruction, possibly after this list would otherwise be gone.
  static TComClassManager* manager = new TComClassManager();
  return *manager;
}

void TComClassManager::Add(TComObjectFactory* factory) { factories_.push_back(factory); }

void TComClassManager::Remove(TComObjectFactory* factory) {
  factories_.erase(std::remove(factories_.begin(), factories_.end(), factory), factories_.end());
}

void TComClassManager::ForEachFactory(const std::function<void(TComObjectFactory&)>& fn) const {
  // The callback may create or destroy factories, so the loop walks a copy and checks each entry
  // against the live list: removed ones are skipped, and ones added meanwhile are not visited.
  const std::vector<TComObjectFactory*> snapshot = factories_;
  for (TComObjectFactory* factory : snapshot) {
    if (std::find(factories_.begin(), factories_.end(), factory) != factories_.end()) fn(*factory);
  }
}

// If two factories share a class identifier, the one registered first is found. No reference is
// added to the result.
TComObjectFactory* TComClassManager::GetFactoryFromClassID(REFCLSID classId) const {
  for (TComObjectFactory* factory : factories_)
    if (factory->ClassID() == classId) return factory;
  return nullptr;
}
