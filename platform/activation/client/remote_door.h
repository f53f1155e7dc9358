// The door through which the machine's entry point hands this process the TLS connections of
// remote clients that asked for its apartment (route "apartment:{GUID}"). The process then runs
// the handshake itself with the machine's identity and serves the link directly, so a remote
// call passes through no third process (docs/remote.md, "The route to a server").
//
// Every check the entry point makes is made again here, on every connection, from this user's
// remote.conf: remote access on, the client's certificate an account's, the account with a
// right, the access right, and the route this very apartment; the handshake deadline and the
// keep-alive are the file's. The entry point itself hands over only connections for apartments
// it has handed an object out of.
//
// Not API: internal to platform/activation. Thread: the apartment's.
#pragma once

namespace activation::client {

// Opens the door of the current apartment unless it is open (a door of an apartment that has
// ended is replaced), when this process sees the machine's identity. Without a door, the entry
// point relays the apartment's links as before; so a door that cannot be opened is no error.
void OpenRemoteDoor();

// Whether the current apartment has its door open (for tests and diagnostics).
bool RemoteDoorOpen();

}  // namespace activation::client
