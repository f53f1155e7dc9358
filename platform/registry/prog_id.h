// Class identifiers by ProgID and back, read from the current user's registry: the ProgID key's
// Clsid subkey ("Vantoro.PartServer\Clsid") and the class key's ProgID subkey
// ("CLSID\{046CB035-4824-11D3-B83F-0040F67455FE}\ProgID").
//
// Every call reads the registry afresh and is safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/result.h"

// CO_E_CLASSSTRING when the ProgID is not registered or its Clsid entry is not a class
// identifier; REGDB_E_READREGDB when the registry cannot be read.
Result<CLSID> ClsidFromProgId(std::string_view progId);
// REGDB_E_CLASSNOTREG when the class has no ProgID entry.
Result<std::string> ProgIdFromClsid(REFCLSID clsid);
// The registry form "{...}" of a class identifier, or else a ProgID. The empty text is GUID_NULL.
Result<CLSID> ClsidFromString(std::string_view text);

// The same with the original platform's signatures (UTF-16 text). ProgIDFromCLSID returns the
// ProgID as a BSTR that the caller frees with SysFreeString.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
