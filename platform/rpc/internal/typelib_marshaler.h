// The marshaler made from type information, for dual and oleautomation interfaces.
//
// The proxy's vtable is built at run time: slots 0 to 2 forward to the ProxyManager, slots 3 to 6
// of a dual interface go to the IDispatch marshaler, and every further slot is a libffi closure
// (ffi_prep_closure_loc) that writes the method's [in] parameters, makes the call and fills the
// [out] parameters from the reply. The stub reads the [in] parameters into native storage and
// calls the real vtable slot through ffi_call. The parameter types carried are those of
// automation (docs/wire-protocol.md, "Interfaces described by a type library"); a method with a
// parameter of any other type makes the marshaler fail to build (E_NOTIMPL names it).
#pragma once

#include "platform/automation/type_info.h"
#include "platform/com/result.h"
#include "platform/rpc/internal/marshaler_registry.h"

namespace rpc {

// typeInfo describes an interface (TKIND_INTERFACE) or the dispatch side of a dual interface.
// A pure dispatch interface (TKIND_DISPATCH, not dual) gives the IDispatch marshaler for its iid.
Result<MarshalerPtr> CreateTypeLibMarshaler(ITypeInfo* typeInfo);

}  // namespace rpc
