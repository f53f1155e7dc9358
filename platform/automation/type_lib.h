// Loading and registering type libraries.
#pragma once

#include <string>

#include "platform/automation/type_info.h"

// Loads a type library from a file: a program file that carries it as resource "TYPELIB" 1 (the
// ELF section named in docs/typelib-format.md), or a bare library file. A file without the
// resource, or with a damaged one, gives TYPE_E_CANTLOADLIBRARY (never a crash).
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT LoadTypeLibFromPath(const std::string& path, ITypeLib** pptlib);
// Loads a library from bytes in the binary format.
HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib);

// Loads the type library registered under libid and version (TypeLib\{libid}\major.minor\0\win32).
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);

// Writes the TypeLib and Interface registry entries of a library; defined by the registry layer.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
