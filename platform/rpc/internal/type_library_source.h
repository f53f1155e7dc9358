// The type-library services the marshaler needs from the automation and registry layers, in one
// place: the registered library by id and version, a library from bytes, and a library's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"

namespace rpc {

// LoadRegTypeLib; null when the library is not registered or cannot be loaded.
ComPtr<ITypeLib> LoadRegisteredLibrary(const GUID& libId, uint16_t major, uint16_t minor);
// LoadTypeLibFromMemory; null for bytes that are no library.
ComPtr<ITypeLib> LoadLibraryImage(const std::vector<uint8_t>& image);
// The bytes of a loaded library (GetTypeLibImage).
Result<std::vector<uint8_t>> LibraryImage(ITypeLib* library);

}  // namespace rpc
