/*
 * Converts references to and from bytes, and builds and splits the endpoint strings they carry.
 * The standalone form puts a magic number and a version before the same body that the bare form
 * uses, so both share one field layout. Decoding checks that header before it reads the body.
 */
#include "platform/rpc/object_ref.h"

#include "platform/rpc/internal/messages.h"

namespace rpc {

// The field order is the format: ReadObjectRefBody must read the same sequence with the same
// widths.
void WriteObjectRefBody(WireWriter* w, const ObjectRef& ref) {
  w->Guid(ref.apartmentId);
  w->Utf8(ref.endpoint);
  w->U64(ref.objectId);
  w->Guid(ref.iid);
  w->U8(ref.dispatchOnly ? 1 : 0);
  w->Guid(ref.libId);
  w->U16(ref.libMajor);
  w->U16(ref.libMinor);
}

// On false, ref may be partly filled, since fields are stored as they are read.
bool ReadObjectRefBody(WireReader* r, ObjectRef* ref) {
  uint8_t form = 0;
  if (!(r->Guid(&ref->apartmentId) && r->Utf8(&ref->endpoint, kMaxEndpointBytes) && r->U64(&ref->objectId) &&
        r->Guid(&ref->iid) && r->U8(&form) && r->Guid(&ref->libId) && r->U16(&ref->libMajor) &&
        r->U16(&ref->libMinor)))
    return false;
  ref->dispatchOnly = form == 1;
  // Object id 0 names no object, and the form byte is only ever written as 0 or 1.
  if (ref->objectId == 0 || form > 1) {
    r->Fail();
    return false;
  }
  return true;
}

std::vector<uint8_t> EncodeStandaloneRef(const ObjectRef& ref) {
  WireWriter w;
  w.U32(kStandaloneRefMagic);
  w.U16(kStandaloneRefVersion);
  WriteObjectRefBody(&w, ref);
  return w.Take();
}

Result<ObjectRef> DecodeStandaloneRef(std::span<const uint8_t> bytes) {
  WireReader r(bytes);
  uint32_t magic = 0;
  uint16_t version = 0;
  ObjectRef ref;
  if (!r.U32(&magic) || magic != kStandaloneRefMagic) return MakeError(E_INVALIDARG, "not an object reference");
  if (!r.U16(&version) || version != kStandaloneRefVersion)
    return MakeError(E_INVALIDARG, "object reference of an unknown version");
  // Bytes left over after the body also make the reference damaged.
  if (!ReadObjectRefBody(&r, &ref) || !r.AtEnd()) return MakeError(E_INVALIDARG, "damaged object reference");
  return ref;
}

std::string ApartmentRoute(const GUID& apartmentId) { return "apartment:" + GuidToString(apartmentId); }

std::string RemoteApartmentEndpoint(const std::string& machine, const GUID& apartmentId) {
  return kRemoteEndpointPrefix + machine + "/" + ApartmentRoute(apartmentId);
}

bool SplitRemoteEndpoint(const std::string& endpoint, std::string* machine, std::string* route) {
  const std::string prefix = kRemoteEndpointPrefix;
  if (endpoint.compare(0, prefix.size(), prefix) != 0) return false;
  size_t slash = endpoint.find('/', prefix.size());
  // For "tls:lab/r" the slash is at 7, giving "lab" and "r"; "tls:lab", "tls:/r" and "tls:lab/"
  // are refused with both outputs untouched.
  if (slash == std::string::npos || slash == prefix.size() || slash + 1 == endpoint.size()) return false;
  *machine = endpoint.substr(prefix.size(), slash - prefix.size());
  *route = endpoint.substr(slash + 1);
  return true;
}

}  // namespace rpc
