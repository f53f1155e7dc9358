#include "presence/SimpleServer.h"

#include "platform/frame/com_object_factory.h"

HRESULT TSimpleOskarn::AreYouThere(VARIANT_BOOL* Value) {
  // A caller in this process could pass no place for the answer; across processes the stub
  // always supplies one.
  if (!Value) return E_POINTER;
  return SafeCall([&] { *Value = VARIANT_TRUE; });
}

TAutoObjectFactory* CreateSimpleOskarnFactory(ITypeLib* typeLib) {
  return new TAutoObjectFactory(typeLib, ComClassOf<TSimpleOskarn>("TSimpleOskarn"), CLSID_SimpleOskarn,
                                TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
}
