// Starting the activation service on demand, from the first process that needs it.
//
// The program is found as $VANTORO_ACTIVATION_PROGRAM, else "vantoro-activation" beside the
// running program or in ../bin from it, else on PATH. It is started without arguments: it puts
// itself in the background and its first process ends once the service is ready (or another
// instance already is), so the starter only waits for that process (at most 15 s).
//
// Not API: internal to platform/activation. Blocks the calling thread while it waits; a service
// is ready within a few tens of milliseconds.
#pragma once

#include <string>

#include "platform/com/result.h"

namespace activation::client {

inline constexpr const char* kServiceProgramName = "vantoro-activation";

// The program that would be started.
std::string ServiceProgramPath();
// CO_E_SERVER_EXEC_FAILURE with the reason when the service could not be made ready.
Result<void> StartService();

}  // namespace activation::client
