// InterfaceMarshaler: how the calls of one interface cross a connection — the proxy that stands
// for the interface in the importing apartment, and the stub code that serves the calls on the
// real object in the exporting one.
//
// Marshalers are immutable once made and shared by every connection of the process; the
// standard ones are built in, the others are made from type information (typelib_marshaler.h)
// and kept in the marshaler registry (marshaler_registry.h).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

struct ITypeInfo;

namespace rpc {

class ProxyManager;
class ValueReader;
class ValueWriter;

// One interface of a proxy. Owned by its ProxyManager, which holds the reference count for all of
// its interfaces; the pointer stays valid until the manager is destroyed.
class InterfaceProxy {
 public:
  virtual ~InterfaceProxy() = default;
  // The interface pointer handed to callers (vtable first).
  virtual void* InterfacePointer() = 0;
};

class InterfaceMarshaler {
 public:
  virtual ~InterfaceMarshaler() = default;

  virtual const IID& iid() const = 0;
  virtual std::unique_ptr<InterfaceProxy> CreateProxy(ProxyManager* manager) const = 0;
  // Serves one incoming call of `method` on itf, an interface pointer of this interface. Reads
  // the arguments from `in` (all of them, and checks the list ends, before calling), calls, and
  // writes the results to `out`. Returns what the REPLY carries: the method's result, or the
  // failure that kept it from being called.
  virtual HRESULT Serve(void* itf, uint16_t method, ValueReader& in, ValueWriter& out) const = 0;
  // The type information the marshaler was made from, if any.
  virtual ITypeInfo* typeInfo() const { return nullptr; }
};

}  // namespace rpc
