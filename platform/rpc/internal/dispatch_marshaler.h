// The hand-written marshaler of IDispatch (docs/wire-protocol.md, "IDispatch"), used for
// IDispatch itself, for dispatch interfaces served through IDispatch (event interfaces of sinks),
// and for slots 3 to 6 of every dual interface.
//
// GetTypeInfo gives the type information of the exporter's object from a library known in this
// process, fetching the exporter's library once when none is. Invoke carries by-reference
// arguments both ways, the result, the exception information and the argument error.
#pragma once

#include "platform/automation/dispatch.h"
#include "platform/rpc/internal/interface_marshaler.h"
#include "platform/rpc/internal/marshaler_registry.h"

namespace rpc {

// The marshaler for iid (IDispatch, or a dispatch interface); typeInfo, when given, is the
// dispatch interface's description (it names the library in object references).
MarshalerPtr MakeDispatchMarshaler(const IID& iid, ITypeInfo* typeInfo = nullptr);

// The stub of slots 3 to 6 on an IDispatch pointer.
HRESULT ServeDispatch(IDispatch* itf, uint16_t method, ValueReader& in, ValueWriter& out);

// The proxy of slots 3 to 6, as calls on interface iid of manager's object.
HRESULT ProxyGetTypeInfoCount(ProxyManager* manager, REFIID iid, UINT* pctinfo);
HRESULT ProxyGetTypeInfo(ProxyManager* manager, REFIID iid, UINT index, LCID lcid, ITypeInfo** out);
HRESULT ProxyGetIDsOfNames(ProxyManager* manager, REFIID iid, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids);
HRESULT ProxyInvoke(ProxyManager* manager, REFIID iid, DISPID member, REFIID riid, LCID lcid, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// Invoke of member with DISPATCH_METHOD and by-value arguments, sent without waiting for the
// reply (OutgoingCall::Post).
HRESULT ProxyPostInvoke(ProxyManager* manager, REFIID iid, DISPID member, DISPPARAMS* params);

}  // namespace rpc
