// `automate info TARGET`: the class's interfaces, methods, DISPIDs and parameters as JSON.
#pragma once

#include "tools/automate/environment.h"

// kExitFailure when the object cannot be obtained or no type information is found.
// With --served it prints {"clsid": ..., "progid": ..., "served": true|false} instead and exits
// kExitOk when a running server offers the class, kExitFailure when none does or the question
// failed; no object is obtained and nothing started.
int RunInfoCommand(const CommandLine& command, Environment& env);
