// `automate TARGET METHOD [ARG...]`: one late-bound call, its result as JSON on standard output.
#pragma once

#include "tools/automate/environment.h"

// kExitOk after printing the result; kExitUsage for an argument that is not valid (before any
// object is obtained); kExitFailure after printing the failure to standard error.
int RunCallCommand(const CommandLine& command, Environment& env);
