// Where automate's object comes from: TARGET resolved to a class identifier, and the object
// obtained the way the clients' connect kinds obtain theirs — the running object table first, then
// a creation through COM with the in-process and local-server contexts; or, with a machine name, a
// new object on that machine.
//
// Thread: the apartment's. Every reference returned belongs to the caller.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"
#include "tools/automate/command_line.h"
#include "tools/automate/failure.h"

struct Target {
  std::string text;    // as given
  CLSID clsid = GUID_NULL;
  std::string progId;  // the ProgID, also when TARGET was a {CLSID} and the registry names one
  std::string machine; // the machine to create the object on (--machine); empty for this one
};

// A "{...}" text is a class identifier; anything else is a ProgID looked up in the registry.
Outcome<Target> ResolveTarget(std::string_view text);

// kRunningOrNew: GetActiveObject, and on any failure CoCreateInstance (CLSCTX_INPROC_SERVER |
// CLSCTX_LOCAL_SERVER, IUnknown). kNewInstance: CoCreateInstance only. kRunningInstance:
// GetActiveObject only, failing with "Unable to retrieve a pointer to a running object registered
// with OLE for <ProgID>/<CLSID>". A target with a machine is always created there, whatever the
// mode: CoCreateInstanceEx with CLSCTX_REMOTE_SERVER, a COSERVERINFO naming the machine and one
// MULTI_QI for IUnknown (on this computer's own name that makes a new local object).
Outcome<ComPtr<IUnknown>> ObtainObject(const Target& target, ConnectMode mode);

// Whether a running server of this user offers the target's class object now (IsClassServed,
// platform/activation/client/class_served.h): never starts a server or the activation service and
// obtains no object. A failure only when the service runs and cannot answer.
Outcome<bool> IsTargetServed(const Target& target);
