// Registration of type libraries in the current user's registry: the calls RegisterTypeLib,
// UnRegisterTypeLib and LoadRegTypeLib (which return only the codes of the results below) and
// the functions behind them. The entries, for a library {libid} of version 1.0:
//
//   TypeLib\{libid}\1.0                     the library's help string, or its name without one
//   TypeLib\{libid}\1.0\0\win32             the full path of the file that holds the library
//   TypeLib\{libid}\1.0\FLAGS               the library flags in decimal, usually "0"
//   TypeLib\{libid}\1.0\HELPDIR             the help directory, when one is given
//   Interface\{iid}                         the interface name, for each dual or oleautomation
//   Interface\{iid}\ProxyStubClsid32        interface and each dispinterface of the library:
//   Interface\{iid}\TypeLib                   {00020424-0000-0000-C000-000000000046} (the type
//   Interface\{iid}\TypeLib\Version           library marshaler), {libid}, and "1.0"
//
// Versions are written "major.minor" in hexadecimal, as the original platform does. The library
// is written under the neutral locale "0" whatever its own locale; lookups by locale try the exact
// locale, then its primary language, then "0". The target key is named by the library's system
// kind (win16, win32, mac, win64). Each call is one atomic change of the store; safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/automation/type_info.h"
#include "platform/com/result.h"

// Writes the TypeLib and Interface registry entries of a library (RegisterTypeLibrary), removes
// them (UnregisterTypeLibrary), and loads the library registered under libid and version
// (TypeLib\{libid}\major.minor\0\win32, found as RegisteredTypeLibraryPath finds it).
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);

// The proxy/stub class that marshals interfaces from their type library.
inline constexpr CLSID CLSID_PSOAInterface = {0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// "1.0": a version in the form of the TypeLib keys.
std::string TypeLibVersionText(WORD major, WORD minor);

// Writes the entries above. path must be absolute; E_INVALIDARG otherwise, REGDB_E_WRITEREGDB
// when the store cannot be written, or the failure of the library's own description calls.
Result<void> RegisterTypeLibrary(ITypeLib* library, const std::string& path, const std::optional<std::string>& helpDir);

// Removes the library's target entry for the locale and system kind; when no other locale or
// target of that version remains, also the version key and the Interface keys whose TypeLib entry
// names this library and version, and then every parent key left empty. TYPE_E_LIBNOTREGISTERED
// when there is no such registration.
Result<void> UnregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

// The registered file of a library: the same major version with the highest minor version at
// least minor, then the locale as above, for the win32 target (else win64).
// TYPE_E_LIBNOTREGISTERED when none is registered.
Result<std::string> RegisteredTypeLibraryPath(REFGUID libid, WORD major, WORD minor, LCID lcid);
