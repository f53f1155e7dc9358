// Handing interface references between processes without an activation service: a reference
// marshalled into bytes in one process, written to a pipe, a file or a command line, and
// unmarshalled in another, which then calls the object over a connection of its own.
//
// CoMarshalInterface gives a standalone object reference (docs/wire-protocol.md) naming this
// apartment, its endpoint (a Unix socket in the user's private socket directory), the object
// and the interface. The reference holds the object alive (a marshal hold) until
// CoReleaseMarshalData or CoDisconnectObject; any number of processes of the same user may
// unmarshal it meanwhile. Every function here must be called on the apartment's thread
// (CO_E_NOTINITIALIZED before CoInitializeEx).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/unknown.h"

// The standalone reference to pUnk's interface riid (pUnk must answer riid).
HRESULT CoMarshalInterface(std::vector<uint8_t>* bytes, REFIID riid, IUnknown* pUnk);
// A proxy for the reference (or the object itself when it lives in this apartment), asked for
// riid. RPC_S_SERVER_UNAVAILABLE when the exporting process is gone, CO_E_OBJNOTCONNECTED when
// the object no longer exists, E_INVALIDARG for bytes that are no reference.
HRESULT CoUnmarshalInterface(std::span<const uint8_t> bytes, REFIID riid, void** ppv);
// Ends the marshal hold of a reference this apartment made.
HRESULT CoReleaseMarshalData(std::span<const uint8_t> bytes);
// Cuts every remote reference to the object: peers' later calls fail with CO_E_OBJNOTCONNECTED,
// and the apartment's references to it are released.
HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved);

// Makes a type library's interfaces known to the marshaler of this process, for objects and
// peers that cannot name it otherwise.
HRESULT CoRegisterMarshalTypeLib(ITypeLib* library);

// Invokes member (DISPATCH_METHOD, by-value arguments only) on a proxy's object without waiting
// for the answer, which is dropped when it comes: S_OK once the call is in the peer's socket, so
// whatever this apartment sends afterwards, to any peer, is sent after it. The callee's result is
// never seen. An object of this apartment is simply invoked.
HRESULT PostInvoke(IDispatch* object, DISPID member, DISPPARAMS* params);

// A reference as text (hexadecimal digits), for command lines and environment variables.
std::string MarshalledReferenceToText(std::span<const uint8_t> bytes);
// Gives false for text that is not an even number of hexadecimal digits.
bool MarshalledReferenceFromText(std::string_view text, std::vector<uint8_t>* bytes);
