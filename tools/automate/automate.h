// automate, the command-line late-bound automation client: parses the command line and runs the
// form it names (a call, watch, session or info). docs/automate.md describes the forms, the
// argument syntax and the output.
//
// Thread: the apartment's; COM must be initialised (CoInitializeEx) on it before the call.
#pragma once

#include <span>
#include <string>

#include "tools/automate/environment.h"

// The process's exit status: kExitOk, kExitFailure or kExitUsage. --help prints the form's usage
// to the environment's output and gives kExitOk; bad usage prints the reason and the usage to its
// error stream.
int RunAutomate(std::span<const std::string> words, Environment& env);
