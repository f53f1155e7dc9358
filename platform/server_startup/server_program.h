// The start-up of an automation-server program: its answer to --help, then the shared sequence
// of program_start.h, whose initialisation runs the COM server's start-up (com_server.h).
//
// The program's class factories are still made while its units initialise
// (CreateFactoriesAtStartup), before main calls RunServerProgram.
//
// Threads: the main thread, from main.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/gui/program_start.h"

// The usage text of a server program: introduction (the synopsis and what the program is), a
// blank line, the description of the switches every automation server understands, then closing
// (what is particular to the program, and its exit status). Both parts end with a line break.
std::string ServerUsage(std::string_view introduction, std::string_view closing);

// With a request for help, prints usage to standard output and returns 0 without starting the
// application, so asking for help never initialises COM, registers anything or opens a window.
// Otherwise runs RunApplication with createForms and returns its exit status (1 when the start
// fails).
int RunServerProgram(int argc, char** argv, std::string_view usage, const std::function<void()>& createForms);
