// What a client on another machine calls at a machine's entry point (docs/remote.md,
// "Integration"): on a link with the route "activation" the service's remote activator is the
// object with id kRemoteActivatorObjectId of the peer apartment, and it has one member:
//
//   1 RemoteCreateInstance(clsid, iid) -> IUnknown
//       a new object of the class, made by its server on this machine (started when needed);
//       the running object table is never consulted. The reference names the server's apartment,
//       which the client reaches through the route "apartment:{GUID}".
//
// Not API: internal to platform/activation.
#pragma once

#include <cstdint>

#include "platform/automation/dispatch.h"

namespace activation::protocol {

// The remote activator is the first and only object of the service's remote apartment.
inline constexpr uint64_t kRemoteActivatorObjectId = 1;

struct RemoteActivator {
  static constexpr DISPID kRemoteCreateInstance = 1;
};

// The route of the activation service at a machine's entry point.
inline constexpr char kActivationRoute[] = "activation";

}  // namespace activation::protocol
