// The client side of activation on another machine: CoCreateInstanceEx with the name of a
// machine that is not this computer comes here (docs/remote.md, "Integration").
//
// The client logs in to the machine's entry point with its stored login (remote-machines.conf
// and the imported bundle), asks the machine's remote activator for a new object over a link
// with the route "activation", and imports the object over a second link with the route of the
// server's apartment. That link carries the calls to the object and the callbacks to the
// client's sinks (so the client needs no open port); the keep-alive of the link detects a lost
// machine, which then looks like a closed connection. Every wait runs the event loop, bounded by
// the handshake timeout and the call timeout.
//
// Thread: the apartment's. Not API: CoCreateInstanceEx is.
#pragma once

#include <memory>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/result.h"
#include "platform/com/types.h"
#include "platform/rpc/transport.h"

namespace activation::client {

// A new object of clsid on machine, its interface iid in *out. Failures set error information:
// E_ACCESSDENIED when there is no login for the machine or it refuses the account or a right,
// RPC_S_SERVER_UNAVAILABLE_HR when it cannot be found or reached, or the activation's failure.
HRESULT CreateRemoteInstance(const std::string& machine, REFCLSID clsid, REFIID iid, void** out);

// Lets this process's apartment reach apartments of other machines through their entry points
// (rpc::ObjectExporter::SetRemoteConnector with ConnectMachineRoute). Idempotent.
void EnableRemoteApartments();

// A link to a route of machine's entry point, open, as this user's login for that machine, with
// the keep-alive and handshake bounds of this machine's remote.conf. The wait runs the event
// loop and ends at the handshake timeout plus a second, whatever the connector does.
Result<std::unique_ptr<rpc::Transport>> ConnectMachineRoute(const std::string& machine, const std::string& route);

}  // namespace activation::client
