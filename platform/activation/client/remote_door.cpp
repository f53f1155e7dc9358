#include "platform/activation/client/remote_door.h"

#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/com/guid.h"
#include "platform/remote/remote_paths.h"
#include "platform/remote/socket_hand_over.h"
#include "platform/remote/tls_listener.h"
#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/object_exporter.h"

namespace activation::client {

namespace {

struct Door {
  GUID apartment{};
  std::unique_ptr<remote::SocketDoor> door;
  // Made at the first connection: most servers never get one, and the identity is read then.
  std::unique_ptr<remote::TlsListener> acceptor;
};

std::unique_ptr<Door>& DoorSlot() {
  static std::unique_ptr<Door> door;
  return door;
}

void CloseDoor() { DoorSlot().reset(); }

bool IsCurrentApartment(const GUID& apartment) {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  return exporter && exporter->id() == apartment;
}

// The host of "192.0.2.7:50312" or "[2001:db8::7]:50312": the link names no machine of its own.
std::string MachineOfAddress(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos && address.find(':') == colon) return address.substr(0, colon);
  return address;
}

void OnLink(const GUID& apartment, std::unique_ptr<remote::TlsTransport> transport, const remote::RemotePeer& peer) {
  if (!peer.mayAccess) return transport->Refuse(E_ACCESSDENIED);
  constexpr std::string_view kPrefix = "apartment:";
  std::optional<GUID> asked;
  if (peer.route.rfind(kPrefix, 0) == 0) asked = GuidFromString(std::string_view(peer.route).substr(kPrefix.size()));
  if (!asked) return transport->Refuse(E_ACCESSDENIED);
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (*asked != apartment || !exporter || exporter->id() != apartment) return transport->Refuse(CO_E_OBJNOTCONNECTED);
  transport->Welcome();
  // As over the entry point's relay, the connection's peer is an apartment like any other; its
  // calls are made for the account that proved itself, from the peer's machine.
  std::shared_ptr<rpc::Connection> connection = exporter->Attach(std::move(transport));
  if (connection) connection->SetCaller(rpc::Caller{peer.account, MachineOfAddress(peer.address)});
}

void OnHandedOver(Door* d, int fd, const std::string& address) {
  if (!IsCurrentApartment(d->apartment)) {
    ::close(fd);
    return;
  }
  if (!d->acceptor) {
    const GUID apartment = d->apartment;
    auto acceptor = remote::TlsListener::AcceptorForMachine(
        remote::RemotePaths::FromEnvironment(),
        [apartment](std::unique_ptr<remote::TlsTransport> t, const remote::RemotePeer& peer) {
          OnLink(apartment, std::move(t), peer);
        });
    if (!acceptor) {
      ::close(fd);
      return;
    }
    d->acceptor = std::move(acceptor).value();
  }
  d->acceptor->AdmitHandedOver(fd, address);
}

}  // namespace

void OpenRemoteDoor() {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (!exporter) return;
  std::unique_ptr<Door>& slot = DoorSlot();
  if (slot && slot->apartment == exporter->id()) return;
  slot.reset();
  const std::string endpoint = rpc::ObjectExporter::LocalEndpointOf(exporter->id());
  if (endpoint.empty()) return;
  // A process that sees no machine identity (started with another configuration home, or before
  // `vantoro-remote init`) could not prove the machine to a client: its links stay relayed.
  std::error_code ec;
  if (!std::filesystem::exists(remote::RemotePaths::FromEnvironment().machineCertificate(), ec)) return;
  auto door = std::make_unique<Door>();
  door->apartment = exporter->id();
  Door* raw = door.get();
  auto opened = remote::SocketDoor::Open(remote::HandOverDoorOf(endpoint),
                                         [raw](int fd, const std::string& address) { OnHandedOver(raw, fd, address); });
  if (!opened) return;
  door->door = std::move(opened).value();
  slot = std::move(door);
  // The door's notifiers belong to the application's event loop, so it closes before that ends.
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    qAddPostRoutine(CloseDoor);
  }
}

bool RemoteDoorOpen() {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  return exporter && DoorSlot() && DoorSlot()->apartment == exporter->id();
}

}  // namespace activation::client
