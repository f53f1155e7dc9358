// `automate session TARGET`: calls read one per line from the environment's input, run on one
// object with a sink connected to its default source interface. Every result, failure and event
// is one JSON line, in the order it happened; an event the server sends while a call waits (it
// broadcasts before it returns) is printed before that call's result.
//
// Lines: {"line": n, "call": "UsePart", "result": ...}, {"line": n, "call": "UsePart", "error":
// {...}} and {"event": "OnModify", "dispid": 3, "args": [...]}. A bad line (unbalanced brackets,
// an argument that is not valid JSON) gives an error line too and the session goes on.
#pragma once

#include "tools/automate/environment.h"

// Reads until end of input (or SIGINT/SIGTERM), then unadvises and releases. kExitOk when every
// call succeeded, kExitFailure when any failed or the object could not be obtained.
int RunSessionCommand(const CommandLine& command, Environment& env);
