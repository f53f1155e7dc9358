// IUnknown, the root of every interface.
//
// Interfaces are structs of pure virtual functions with no virtual destructor, so the vtable
// holds exactly the declared slots in declaration order (Itanium C++ ABI). The RPC layer and
// IDispatch call slots by index through libffi and rely on that layout; never add a virtual
// destructor or a data member to an interface.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

struct IUnknown {
  static constexpr IID iid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::iid;

// The interface identifier of an interface type: every interface declares `static constexpr IID iid`.
template <class T>
constexpr const IID& IidOf() {
  return T::iid;
}
