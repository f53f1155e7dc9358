// The commands of vantoro-remote, which manages remote access (docs/remote.md): the machine's
// identity, its accounts and their rights, and on a client machine the logins to other machines.
//
// No command takes a key on its command line or prints one: keys are made here and written only
// to files of mode 0600 (the machine's key file and the login bundles).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/remote/remote_paths.h"

namespace remote_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs one command line (without the program name) on the files below paths. Results go to out,
// failures to err ("vantoro-remote: …"). Gives the exit status.
int RunRemoteCommand(const std::vector<std::string>& args, const remote::RemotePaths& paths, std::ostream& out,
                     std::ostream& err);

// The text of --help.
std::string UsageText();

}  // namespace remote_tool
