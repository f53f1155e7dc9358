// `automate info TARGET`: the class's interfaces, methods, DISPIDs and parameters as JSON.
#pragma once

#include "tools/automate/environment.h"

// kExitFailure when the object cannot be obtained or no type information is found.
int RunInfoCommand(const CommandLine& command, Environment& env);
