// RemoteEntry: the activation service's side of this machine's network entry point.
//
// It owns the TLS listener (while remote.conf turns remote access on) and serves the routes a
// client on another machine opens (docs/remote.md, "Remote activation: how it runs"):
//   - "activation" (needs the launch right): an RPC connection to a remote apartment of the
//     service of its own, whose only object is the remote activator (remote_protocol.h). It
//     makes a new object for every request through the ordinary activation of this machine
//     (starting the server when needed) and never looks at the running object table. The
//     service's main apartment, with its activator and sessions, is not reachable from outside.
//     The service keeps its own proxy of each object it hands out until the client closes that
//     link, which the client does once it holds its own reference at the server; so the object
//     is never lost in between, and never kept after.
//   - "apartment:{GUID}" (needs the access right): the apartment must be one that the remote
//     activator has handed an object out of; any other is refused with CO_E_OBJNOTCONNECTED. A
//     client names such a route in its ClientHello as well, and when the apartment's process has
//     a door (remote_door.h) the connection is handed to it before the handshake: that process
//     runs the TLS and every check itself, and the service is off the path of the calls. Without
//     a door (a client's apartment, a server of an older build) the link is relayed byte for
//     byte to the apartment's local endpoint, as before. When the link ends (peer gone,
//     keep-alive), the server sees its connection end either way and releases what the client
//     held.
//   - anything else is refused with E_ACCESSDENIED.
//
// It follows remote.conf while it lives: the file's directory is watched (the file is replaced by
// rename), and a change turns the listener on or off, moves it to a new port or address, or gives
// it new bounds for the connections that follow. Links already open stay until they end. A file
// that cannot be used is reported and leaves the listener as it was; the listener reads the file
// for every connection, so it refuses them all until the file is fixed (never serving the
// accounts of the file before).
//
// Thread: the service's apartment; everything runs from its event loop. Ownership: the service
// program owns the entry; destroying it closes the port, the remote apartment's connections and
// every relay, and stops the watch.
#pragma once

#include <functional>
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

class QFileSystemWatcher;
class QTimer;

namespace rpc {
class ObjectExporter;
}

namespace activation::service {

class RemoteEntry {
 public:
  // Gets each problem (a file that cannot be used, no identity, the port in use) as one line
  // without a program prefix, and each change of the listener's state.
  using Reporter = std::function<void(const std::string& message)>;

  // Serves the entry point as paths.machineConfig() says and follows the file from then on. A
  // problem is reported and the entry goes on without a port (local activation never depends on
  // it); a later change of the file is tried again.
  static Result<std::unique_ptr<RemoteEntry>> Start(const remote::RemotePaths& paths, Reporter report);
  ~RemoteEntry();
  RemoteEntry(const RemoteEntry&) = delete;
  RemoteEntry& operator=(const RemoteEntry&) = delete;

  // The port listened on; 0 while not listening.
  uint16_t port() const;
  size_t relayCount() const { return relays_.size(); }
  // Connections handed to the doors of server processes so far.
  uint64_t handedOverCount() const { return handedOver_; }

  // Called by the remote activator: objects of this apartment may now be reached remotely.
  void AllowApartment(const GUID& apartmentId, const std::string& endpoint);

  // Reads remote.conf again and applies it. The watch calls it after a change.
  void Reload();

 private:
  explicit RemoteEntry(remote::RemotePaths paths, Reporter report);
  void OnAccept(std::unique_ptr<remote::TlsTransport> transport, const remote::RemotePeer& peer);
  void OpenApartment(std::unique_ptr<remote::TlsTransport> transport, const std::string& route);
  bool HandOver(int fd, const std::string& serverName, const std::string& address);
  void StartWatch();
  void Rearm();
  void Report(const std::string& message);
  void Problem(const std::string& message);

  remote::RemotePaths paths_;
  Reporter report_;
  std::unique_ptr<rpc::ObjectExporter> exporter_;  // the remote apartment
  ComPtr<IDispatch> activator_;
  std::unique_ptr<remote::TlsListener> listener_;
  std::list<std::unique_ptr<remote::TransportRelay>> relays_;
  std::map<GUID, std::string> apartments_;  // apartment id -> local endpoint
  std::map<std::string, GUID> serverNames_;  // the ClientHello's name of each of them -> its id
  std::unique_ptr<QFileSystemWatcher> watcher_;
  std::unique_ptr<QTimer> settle_;
  uint64_t handedOver_ = 0;
  std::string problem_;  // the problem reported last, so that one is not repeated at every event
  bool started_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace activation::service
