#include "platform/activation/client/remote_activation.h"

#include <chrono>
#include <optional>

#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/remote_protocol.h"
#include "platform/rpc/apartment.h"
#include "platform/remote/computer_name.h"
#include "platform/remote/known_machines.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/remote_paths.h"
#include "platform/remote/tls_connector.h"
#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/wait_loop.h"

namespace activation::client {

Result<std::unique_ptr<rpc::Transport>> ConnectMachineRoute(const std::string& machine, const std::string& route) {
  remote::RemotePaths paths = remote::RemotePaths::FromEnvironment();
  Result<remote::MachineLogin> login = remote::LoadMachineLogin(paths, machine);
  if (!login) return login.error();
  // The bounds are the client's own; its remote.conf may otherwise be off.
  Result<remote::MachineConfig> config = remote::LoadMachineConfig(paths);
  if (!config) return config.error();
  remote::TlsTimings timings;
  timings.handshakeTimeout = std::chrono::seconds(config.value().handshakeTimeoutSeconds);
  timings.keepAlive = std::chrono::seconds(config.value().keepAliveSeconds);

  auto wait = std::make_shared<rpc::CallWait>();
  auto outcome = std::make_shared<std::optional<Result<std::unique_ptr<remote::TlsTransport>>>>();
  Result<std::unique_ptr<remote::TlsConnector>> connector = remote::TlsConnector::ToMachine(
      login.value(), route, timings, [wait, outcome](Result<std::unique_ptr<remote::TlsTransport>> result) {
        outcome->emplace(std::move(result));
        wait->Wake();
      });
  if (!connector) return connector.error();
  const int waitMs = static_cast<int>(timings.handshakeTimeout.count()) + 1000;
  wait->Run(waitMs);
  connector.value().reset();
  if (!outcome->has_value())
    return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "the machine \"" + machine + "\" did not answer in time");
  Result<std::unique_ptr<remote::TlsTransport>>& result = outcome->value();
  if (!result) return result.error();
  return std::unique_ptr<rpc::Transport>(std::move(result).value());
}

namespace {

// Runs the event loop until the connection's HELLO has arrived, it closed, or timeoutMs passed.
bool AwaitHello(rpc::Connection* c, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Bounded in count as well as in time; each round sleeps until an event or 20 ms.
  for (int round = 0; round < timeoutMs / 20 + 1 && c->IsOpen() && !c->helloReceived(); ++round) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    rpc::CallWait wait;
    wait.Run(20);
  }
  return c->helloReceived();
}

}  // namespace

void EnableRemoteApartments() {
  static bool enabled = false;
  if (enabled) return;
  enabled = true;
  // References of this machine's apartments that go to another machine carry this name, so that
  // one coming back to a process of this machine is known for a local one.
  Result<std::string> name = remote::ThisComputerName();
  rpc::ObjectExporter::SetRemoteConnector(ConnectMachineRoute, name ? name.value() : std::string());
}

HRESULT CreateRemoteInstance(const std::string& machine, REFCLSID clsid, REFIID iid, void** out) {
  *out = nullptr;
  // Without a login there is nothing to log in with, whatever else is missing.
  if (Result<remote::MachineLogin> login = remote::LoadMachineLogin(remote::RemotePaths::FromEnvironment(), machine);
      !login)
    return protocol::Fail(login.error());
  if (!CoIsApartmentThread()) return CO_E_NOTINITIALIZED;
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  if (!exporter) return CO_E_NOTINITIALIZED;
  EnableRemoteApartments();

  Result<std::unique_ptr<rpc::Transport>> link = ConnectMachineRoute(machine, protocol::kActivationRoute);
  if (!link) return protocol::Fail(link.error());
  std::shared_ptr<rpc::Connection> c = exporter->Attach(std::move(link).value());
  c->SetRemoteMachine(machine);
  if (!AwaitHello(c.get(), exporter->callTimeoutMs())) {
    c->Close(RPC_E_DISCONNECTED, "no answer");
    return protocol::Fail(RPC_S_SERVER_UNAVAILABLE_HR, "the activation service of \"" + machine + "\" did not answer");
  }

  HRESULT hr;
  {
    rpc::ObjectRef ref;
    ref.apartmentId = c->peerId();
    ref.endpoint = rpc::RemoteApartmentEndpoint(machine, c->peerId());
    ref.objectId = protocol::kRemoteActivatorObjectId;
    ref.iid = IID_IDispatch;
    ComPtr<IDispatch> activator;
    hr = c->ImportWithAddRef(ref, IID_IDispatch, activator.put_void());
    if (SUCCEEDED(hr)) {
      VARIANT result;
      VariantInit(&result);
      // The object's reference in the reply is imported over a link to its server's apartment.
      hr = protocol::DispCall().Guid(clsid).Guid(iid).Invoke(activator.get(), protocol::RemoteActivator::kRemoteCreateInstance,
                                                     &result);
      if (SUCCEEDED(hr)) {
        hr = E_UNEXPECTED;
        if ((result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) && result.punkVal)
          hr = result.punkVal->QueryInterface(iid, out);
      }
      VariantClear(&result);
    }
  }
  // The activation link has done its work; the object's link stays. Closing it tells the service
  // to let go of the object it kept for the hand-over: by now this side's own reference has been
  // acknowledged by the server (RemAddRef over the object's link), or the activation failed.
  c->Close(S_OK, "remote activation done");
  return hr;
}

}  // namespace activation::client
