// Whether a running server of this user offers a class, asked without starting anything: the
// question a script or a program asks before it starts a server of its own, so that it does not
// start a second one beside a server that no client has made an object of yet (such a server
// offers its class object but has nothing in the running object table).
//
// The answer is the activation service's (this user's, of this XDG_RUNTIME_DIR; docs/activation.md),
// so servers of another home or runtime directory never count. Implemented by the library
// vplatform_activation.
//
// Thread: the apartment's (CoInitializeEx); elsewhere CO_E_NOTINITIALIZED. The call never waits
// for a server or a launch; it may connect to the running service, never start one.
#pragma once

#include "platform/com/unknown.h"

// S_OK when a running process of this user offers a class object of rclsid to activations now
// (registered with CLSCTX_LOCAL_SERVER, not suspended, not a single-use one already used), so
// that CoCreateInstance would reach it without starting a server. S_FALSE when none does, also
// when no activation service runs. Neither starts a server nor the service, nor creates an
// object. A failure code (with its description as error information) when the service runs but
// cannot answer.
HRESULT IsClassServed(REFCLSID rclsid);
