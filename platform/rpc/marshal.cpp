/*
 * Most calls here are passed on. Marshalling, unmarshalling, releasing and disconnecting look up
 * the exporter of the calling apartment and hand it the work, or give CO_E_NOTINITIALIZED when
 * there is none. Registering a type library goes to the process-wide marshaler registry instead
 * and needs no apartment. The two text functions are pure conversions between bytes and
 * hexadecimal digits.
 */
#include "platform/rpc/marshal.h"

#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/internal/marshaler_registry.h"
#include "platform/rpc/object_exporter.h"

HRESULT CoMarshalInterface(std::vector<uint8_t>* bytes, REFIID riid, IUnknown* pUnk) {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (!exporter) return CO_E_NOTINITIALIZED;
  return exporter->MarshalToBytes(riid, pUnk, bytes);
}

HRESULT CoUnmarshalInterface(std::span<const uint8_t> bytes, REFIID riid, void** ppv) {
  // The result is cleared before the exporter is looked up, so a caller sees null after
  // CO_E_NOTINITIALIZED too.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (!exporter) return CO_E_NOTINITIALIZED;
  return exporter->UnmarshalFromBytes(bytes, riid, ppv);
}

HRESULT CoReleaseMarshalData(std::span<const uint8_t> bytes) {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (!exporter) return CO_E_NOTINITIALIZED;
  return exporter->ReleaseMarshalData(bytes);
}

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD) {
  if (!pUnk) return E_INVALIDARG;
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (!exporter) return CO_E_NOTINITIALIZED;
  return exporter->Disconnect(pUnk);
}

HRESULT CoRegisterMarshalTypeLib(ITypeLib* library) {
  if (!library) return E_INVALIDARG;
  rpc::RegisterMarshalTypeLib(library);
  return S_OK;
}

std::string MarshalledReferenceToText(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High digit first: 0x3F becomes "3f".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

bool MarshalledReferenceFromText(std::string_view text, std::vector<uint8_t>* bytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length returns before the clear, so the caller's bytes keep their old contents.
  if (text.size() % 2) return false;
  bytes->clear();
  bytes->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    // The pairs before a bad digit stay in the output: "0ag1" gives false with 0x0A already
    // stored.
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}
