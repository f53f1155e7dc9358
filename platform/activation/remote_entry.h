// RemoteEntry: the activation service's side of this machine's network entry point.
//
// It owns the TLS listener (when remote.conf turns remote access on) and serves the routes a
// client on another machine opens (docs/remote.md, "Integration"):
//   - "activation" (needs the launch right): an RPC connection to a remote apartment of the
//     service of its own, whose only object is the remote activator (remote_protocol.h). It
//     makes a new object for every request through the ordinary activation of this machine
//     (starting the server when needed) and never looks at the running object table. The
//     service's main apartment, with its activator and sessions, is not reachable from outside.
//   - "apartment:{GUID}" (needs the access right): relayed byte for byte to the local endpoint of
//     that apartment, which must be one that the remote activator has handed an object out of;
//     any other apartment is refused with CO_E_OBJNOTCONNECTED. When the link ends (peer gone,
//     keep-alive), the relay closes the local leg, so the server releases what the client held.
//   - anything else is refused with E_ACCESSDENIED.
//
// Thread: the service's apartment; everything runs from its event loop. Ownership: the service
// program owns the entry; destroying it closes the port, the remote apartment's connections and
// every relay.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "platform/automation/dispatch.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"
#include "platform/remote/remote_paths.h"
#include "platform/remote/tls_listener.h"
#include "platform/remote/transport_relay.h"

namespace rpc {
class ObjectExporter;
}

namespace activation {

class RemoteEntry {
 public:
  // Listens as paths.machineConfig() says. Succeeds with a null entry when remote access is off.
  static Result<std::unique_ptr<RemoteEntry>> Start(const remote::RemotePaths& paths);
  ~RemoteEntry();
  RemoteEntry(const RemoteEntry&) = delete;
  RemoteEntry& operator=(const RemoteEntry&) = delete;

  uint16_t port() const;
  size_t relayCount() const { return relays_.size(); }

  // Called by the remote activator: objects of this apartment may now be reached remotely.
  void AllowApartment(const GUID& apartmentId, const std::string& endpoint);

 private:
  RemoteEntry();
  void OnAccept(std::unique_ptr<remote::TlsTransport> transport, const remote::RemotePeer& peer);
  void OpenApartment(std::unique_ptr<remote::TlsTransport> transport, const std::string& route);

  std::unique_ptr<rpc::ObjectExporter> exporter_;  // the remote apartment
  ComPtr<IDispatch> activator_;
  std::unique_ptr<remote::TlsListener> listener_;
  std::list<std::unique_ptr<remote::TransportRelay>> relays_;
  std::map<GUID, std::string> apartments_;  // apartment id -> local endpoint
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace activation
