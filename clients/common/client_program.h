// The start-up of a client program: COM for the main thread as a single-threaded apartment,
// made while the application initialises (once Qt exists) and ended after every window, and so
// every interface reference, is gone; in between the shared sequence of
// platform/gui/program_start.h.
//
// Threads: the main thread, from main.
#pragma once

#include <functional>
#include <string_view>

// With a request for help (WantsHelp), prints usage to standard output and returns 0 without
// starting anything. Otherwise adds the apartment's initialisation and exit procedures to
// Application, then runs RunApplication with createForms and returns its exit status (1 when the
// start fails, for example when COM cannot be initialised). Call it once, from main.
int RunClientProgram(int argc, char** argv, std::string_view usage, const std::function<void()>& createForms);
