// The running object table: objects registered under their class identifier so that a client
// on the same machine can attach to a running object instead of creating one.
//
// A weak registration (ACTIVEOBJECT_WEAK) does not keep its object alive: the object revokes its
// own registration when it is destroyed. Entries of a process vanish when the process ends.
// The table is the machine's (the activation service's, platform/activation/service): on the apartment's
// thread the calls reach it, and GetActiveObject finds objects of every process of the user.
// Elsewhere (no apartment) they see only this process's registrations, which are handed to the
// service once the process talks to it. Implemented by the library vplatform_activation.
#pragma once

#include "platform/com/unknown.h"

inline constexpr DWORD ACTIVEOBJECT_STRONG = 0x0;
inline constexpr DWORD ACTIVEOBJECT_WEAK = 0x1;

// Registers punk under rclsid; *pdwRegister receives the cookie for RevokeActiveObject (never 0).
HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister);
// Removes the registration; E_INVALIDARG for a cookie that names none.
HRESULT RevokeActiveObject(DWORD dwRegister, void* pvReserved);
// The object registered under rclsid (the earliest live registration), with a reference added;
// MK_E_UNAVAILABLE when none is registered.
HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);
