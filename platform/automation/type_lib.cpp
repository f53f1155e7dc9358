/*
 * Turns a path or a memory buffer into a type library object. A path load runs through
 * TryLoadTypeLib, which, apart from the built-in name, picks an ELF section or a bare file by the
 * first four bytes. Memory loads join it at FromImage, where the bytes are parsed. Deliver then
 * reduces the Result to an HRESULT, so the text of an error reaches only direct callers of
 * TryLoadTypeLib.
 */
#include "platform/automation/type_lib.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/automation/elf_resource.h"
#include "platform/automation/type_info_impl.h"

namespace {

Error Fail(const std::string& what) { return MakeError(TYPE_E_CANTLOADLIBRARY, what); }

// Compares the whole path, so "./stdole2.tlb" (13 characters against 11) fails on length and is
// loaded as an ordinary file. Folding A to Z by hand keeps the match independent of the locale.
bool IsBuiltinStdole2(const std::string& path) {
  static constexpr char kName[] = "stdole2.tlb";
  if (path.size() != sizeof kName - 1) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

Result<ComPtr<ITypeLib>> FromImage(std::vector<uint8_t> image) {
  // Parsing has to come before the image is moved away; the model owns its strings and does not
  // point into the image.
  auto model = typelib::Parse(image.data(), image.size());
  if (!model) return model.error();
  return TypeLibImpl::Create(std::move(model).value(), std::move(image));
}

Result<std::vector<uint8_t>> ReadBareFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The sign test catches the -1 that tellg gives on failure, and the limit is applied before the
  // buffer is allocated.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxResourceSize) return Fail(path + " is too large for a type library");
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Fail("cannot read " + path);
  return bytes;
}

// Leaves *pptlib alone on failure, so callers must have set it to null first. On success Detach
// hands the reference to the caller.
HRESULT Deliver(Result<ComPtr<ITypeLib>> result, ITypeLib** pptlib) {
  if (!result) return result.code();
  *pptlib = std::move(result).value().Detach();
  return S_OK;
}

}  // namespace

Result<ComPtr<ITypeLib>> TryLoadTypeLib(const std::string& path) {
  if (IsBuiltinStdole2(path)) return ComPtr<ITypeLib>(TypeLibImpl::Stdole2());
  uint8_t magic[4] = {};
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot open " + path);
    in.read(reinterpret_cast<char*>(magic), sizeof magic);
    if (in.gcount() != sizeof magic) return Fail(path + " is neither a type library nor a program file");
  }
  if (LooksLikeElf(magic, sizeof magic)) {
    auto section = ReadElfSectionFromFile(path, kTypeLibSection);
    if (!section) return section.error();
    return FromImage(std::move(section).value());
  }
  if (std::memcmp(magic, typelib::kMagic, sizeof magic) != 0) return Fail(path + " is neither a type library nor a program file");
  auto bytes = ReadBareFile(path);
  if (!bytes) return bytes.error();
  return FromImage(std::move(bytes).value());
}

HRESULT LoadTypeLibFromPath(const std::string& path, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  return Deliver(TryLoadTypeLib(path), pptlib);
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!szFile) return E_INVALIDARG;
  return LoadTypeLibFromPath(WideToUtf8(szFile), pptlib);
}

HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  // A null pointer with size 0 passes here and then fails in Parse as a truncated header.
  if (!data && size) return E_INVALIDARG;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > kMaxResourceSize) return TYPE_E_CANTLOADLIBRARY;
  return Deliver(FromImage(std::vector<uint8_t>(bytes, bytes + size)), pptlib);
}

HRESULT GetTypeLibImage(ITypeLib* ptlib, std::vector<uint8_t>* bytes) {
  if (!ptlib || !bytes) return E_POINTER;
  // The cast gives null for any other implementation of the interface, which has no image to hand
  // out.
  auto* impl = dynamic_cast<TypeLibImpl*>(ptlib);
  if (!impl) return E_INVALIDARG;
  *bytes = impl->image();
  return S_OK;
}
