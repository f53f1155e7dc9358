/*
 * Gets type libraries from the registration or from bytes in memory, and gets the bytes of a
 * loaded library. The two loaders answer any failure, an empty image included, with a null
 * pointer, while LibraryImage passes the HRESULT on in its error.
 */
#include "platform/rpc/internal/type_library_source.h"

#include "platform/automation/type_lib.h"
#include "platform/registry/type_lib_registration.h"

namespace rpc {

ComPtr<ITypeLib> LoadRegisteredLibrary(const GUID& libId, uint16_t major, uint16_t minor) {
  ComPtr<ITypeLib> library;
  if (FAILED(LoadRegTypeLib(libId, major, minor, 0, library.put()))) return nullptr;
  return library;
}

ComPtr<ITypeLib> LoadLibraryImage(const std::vector<uint8_t>& image) {
  ComPtr<ITypeLib> library;
  if (image.empty() || FAILED(LoadTypeLibFromMemory(image.data(), image.size(), library.put()))) return nullptr;
  return library;
}

Result<std::vector<uint8_t>> LibraryImage(ITypeLib* library) {
  std::vector<uint8_t> bytes;
  HRESULT hr = GetTypeLibImage(library, &bytes);
  if (FAILED(hr)) return MakeError(hr, "the library has no image");
  return bytes;
}

}  // namespace rpc
