// `automate watch [--count N] TARGET`: connects a sink to the object's default source interface
// and prints each event as one JSON line until SIGINT or SIGTERM, or until N events arrived.
// Once connected it says so on standard error ("automate: watching ..."), so a script knows when
// events will be seen.
#pragma once

#include "tools/automate/environment.h"

// Runs the apartment's event loop. kExitOk after a clean stop (the sink unadvised and released);
// kExitFailure when the object or its events cannot be reached.
int RunWatchCommand(const CommandLine& command, Environment& env);
