/*
 * Answers a request for the version or for help straight from the arguments, and otherwise hands
 * control to the shared application start-up. Font loading is started ahead of that sequence and
 * waited for inside the callback passed to it, just before the forms are created. The usage text
 * is put together by a separate function and comes in as a parameter.
 */
#include "platform/server_startup/server_program.h"

#include <cstdio>

#include "platform/gui/program_start.h"
#include "platform/server_startup/com_server.h"

namespace {

// The leading line break makes the blank line after the introduction, which already ends with a
// break of its own.
const char kServerSwitches[] =
    "\n"
    "  (no switch)    started by a user: serves clients until its window is closed\n"
    "  /regserver     write its registration with COM (class, ProgID, type library) and end\n"
    "  /unregserver   remove that registration and end\n"
    "  -Embedding     started by COM for a client (also -Automation): ends when its last client\n"
    "                 lets go\n"
    "  --help         print this text and end (also -h, -?)\n"
    "  --version      print the program's version and end\n"
    "Switches start with \"-\" or \"/\" and ignore letter case; other arguments are ignored. The server\n"
    "registers itself on every start. Without a display (DISPLAY and WAYLAND_DISPLAY unset) its\n"
    "window is drawn offscreen and message boxes go to standard error.\n";

}  // namespace

std::string ServerUsage(std::string_view introduction, std::string_view closing) {
  std::string usage(introduction);
  usage += kServerSwitches;
  usage += closing;
  return usage;
}

int RunServerProgram(int argc, char** argv, std::string_view usage, const std::function<void()>& createForms) {
  // Before anything starts: a server asked for its version must not write its registration.
  if (WantsVersion(argc, argv)) {
    const std::string line = VersionLine(argv[0]);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  // Tested second, so the version wins when both requests are made.
  if (WantsHelp(argc, argv)) {
    // Written by length, because a string_view need not end with a null character.
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  ComServer().StartLoadingFonts();
  return RunApplication(argc, argv, [&createForms] {
    // The windows need the fonts; the class objects are offered already.
    ComServer().WaitForFonts();
    createForms();
  });
}
