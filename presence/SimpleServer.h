// TSimpleOskarn (unit SimpleServer): the presence-check object. Its one method, AreYouThere,
// always answers true, so that any automation client, on this machine or another, can prove
// that activation and calls reach this server. It holds no state.
//
// Ownership and threads: one object per activation, made by the factory below with one reference
// for the activating client; it deletes itself when the last reference goes and is counted by the
// process's COM server count while it lives. It belongs to the main thread's single-threaded
// apartment. IDispatch is served from the type information of ISimpleOskarn in the program's
// own type library.
#pragma once

#include "contract/Oskarn_TLB.h"
#include "platform/frame/com_object.h"

class TAutoObjectFactory;

class TSimpleOskarn : public TAutoObjectImpl<TSimpleOskarn, ISimpleOskarn> {
 public:
  TSimpleOskarn() = default;

  // ISimpleOskarn
  HRESULT AreYouThere(VARIANT_BOOL* Value) override;

 protected:
  ~TSimpleOskarn() override = default;
};

// Creates the class factory of SimpleOskarn over the program's type library: multiple instances
// (one process serves every activation, each with a new object) and apartment threading. Raises
// the factory's messages when the library does not describe the class.
TAutoObjectFactory* CreateSimpleOskarnFactory(ITypeLib* typeLib);
