// The start-up sequence every program with windows shares: the application's initialisation,
// the program's own forms, the message loop, and the end.
//
// Threads: the main thread, from main. Lifetime: the forms that createForms makes belong to
// Application and are freed by its Finalize before RunApplication returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// True when an argument asks for the usage text: "--help", "-h", "-?" or "/?".
bool WantsHelp(int argc, char** argv);
// True when an argument is "--version".
bool WantsVersion(int argc, char** argv);
// The line --version prints, "NAME (Vantoro) VERSION", NAME being the program file's name, as the
// tools print it.
std::string VersionLine(const char* argv0);

// Runs Application.Initialize, then createForms (which makes the main form first, with
// Application.CreateForm, and whatever the program needs besides), then Application.Run and
// Application.Finalize, and returns 0. A failure of the initialisation or of createForms is
// reported with ShowApplicationError; the application is then finalised and 1 is returned.
// The initialisation may end the process itself (a server's /regserver), and so may a display
// that goes away while the program runs (status kExitDisplayLost, display_watch.h).
int RunApplication(int& argc, char** argv, const std::function<void()>& createForms);
