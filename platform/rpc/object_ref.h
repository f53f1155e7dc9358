// ObjectRef: what names one interface of an exported object across apartments — the exporting
// apartment (its id and endpoint), the object id in that apartment's export table, the interface
// id, and the type library that describes the interface (docs/wire-protocol.md, "Values").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/result.h"
#include "platform/rpc/internal/wire_buffer.h"

namespace rpc {

inline constexpr uint32_t kStandaloneRefMagic = 0x46524F56;  // "VORF"
inline constexpr uint16_t kStandaloneRefVersion = 1;

struct ObjectRef {
  GUID apartmentId = GUID_NULL;
  std::string endpoint;
  uint64_t objectId = 0;
  IID iid = GUID_NULL;
  // The interface has no description of its own and is served through IDispatch (an event
  // interface implemented by a sink that has no type information).
  bool dispatchOnly = false;
  GUID libId = GUID_NULL;
  uint16_t libMajor = 0;
  uint16_t libMinor = 0;
};

// The body, without the leading presence byte.
void WriteObjectRefBody(WireWriter* w, const ObjectRef& ref);
bool ReadObjectRefBody(WireReader* r, ObjectRef* ref);

// The endpoint of an apartment on another machine, reached through that machine's network entry
// point: "tls:MACHINE/apartment:{GUID}". References that cross a link between machines carry
// this form, or the bare route for an apartment of the receiver's machine, never a socket path
// of the other machine (docs/wire-protocol.md, "Endpoints across machines").
inline constexpr char kRemoteEndpointPrefix[] = "tls:";
std::string RemoteApartmentEndpoint(const std::string& machine, const GUID& apartmentId);
// Splits a remote endpoint into the machine name and the route; false for any other endpoint.
bool SplitRemoteEndpoint(const std::string& endpoint, std::string* machine, std::string* route);
// The route that names an apartment at a machine's entry point: "apartment:{GUID}".
std::string ApartmentRoute(const GUID& apartmentId);

// The standalone form that CoMarshalInterface gives.
std::vector<uint8_t> EncodeStandaloneRef(const ObjectRef& ref);
Result<ObjectRef> DecodeStandaloneRef(std::span<const uint8_t> bytes);

}  // namespace rpc
