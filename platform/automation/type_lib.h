// Loading type libraries. Registering them, and loading a registered one (RegisterTypeLib,
// UnRegisterTypeLib, LoadRegTypeLib), is the registry's: platform/registry/type_lib_registration.h.
//
// Every successful load makes a new, immutable library object holding one reference for the
// caller; the library and all its type information stay valid while any reference to either is
// held, and may be used from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"

// Loads a type library from a file: a program file that carries it as resource "TYPELIB" 1 (the
// ELF section named in docs/typelib-format.md), or a bare library file. A file without the
// resource, or with a damaged one, gives TYPE_E_CANTLOADLIBRARY (never a crash).
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT LoadTypeLibFromPath(const std::string& path, ITypeLib** pptlib);
// Loads a library from bytes in the binary format.
HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib);

// LoadTypeLibFromPath with the reason of a failure ("program file has no type library resource
// (section .rsrc.TYPELIB.1)", "damaged type library: bad magic", ...) in the error's message.
// The file name "stdole2.tlb" without a directory (any letter case) gives the built-in stdole2.
Result<ComPtr<ITypeLib>> TryLoadTypeLib(const std::string& path);

// The binary image of a library that LoadTypeLib* made (or of the built-in stdole2), so it can be
// sent to a process that has no copy and loaded there with LoadTypeLibFromMemory. E_INVALIDARG
// for a library this runtime did not make (for example a proxy).
HRESULT GetTypeLibImage(ITypeLib* ptlib, std::vector<uint8_t>* bytes);
