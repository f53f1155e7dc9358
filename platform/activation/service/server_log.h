// The logs of the servers the activation service launches.
//
// A server that COM starts has no terminal: what it writes to standard error (the reason a start
// failed above all) would be lost. The service therefore gives every server it launches the log
// of its program as standard error: $XDG_STATE_HOME/vantoro/<program>.log
// ($HOME/.local/state/vantoro without XDG_STATE_HOME), one file per program file name, shared by
// every process of that program and appended to. A log that has passed the bound is rotated:
// its content goes to <program>.log.1 (replacing an older one) and the log starts empty. The
// servers keep writing through their own descriptors (opened for appending), so rotation copies
// and truncates instead of renaming.
//
// Not API: internal to platform/activation. Thread: any; nothing is shared.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/com/result.h"

namespace activation::service {

// The bound after which a log is rotated.
inline constexpr off_t kServerLogLimit = off_t{1} << 20;

// $XDG_STATE_HOME/vantoro (an absolute XDG_STATE_HOME only), else HOME/.local/state/vantoro with
// the home of platform/settings/xdg.h; "" when there is no home at all.
std::string ServerLogDirectory();
// The log of the program file program (its file name with ".log"); "" without a directory.
std::string ServerLogPath(const std::string& program);

// Opens path for appending (making its directory, mode 0700, and the file, mode 0600), rotating
// it first when it has passed limit. The descriptor is close-on-exec.
Result<int> OpenServerLog(const std::string& path, off_t limit = kServerLogLimit);
// Rotates path when it has passed limit; whether it did.
bool RotateServerLogIfFull(const std::string& path, off_t limit = kServerLogLimit);

// Appends "<local time> vantoro-activation: <text>" as one line.
void WriteServiceLine(int fd, const std::string& text);
// The last line of path that is not empty and was not written by WriteServiceLine, looking only
// at what lies behind byte offset from (at most its last 4 KiB); "" when there is none.
std::string LastServerLine(const std::string& path, off_t from);

}  // namespace activation::service
