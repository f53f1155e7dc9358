// The per-user base directories (the XDG base directory rules), read from the environment as it
// is at the time of the call, so a test or a second simulated machine isolates itself by setting
// HOME and the XDG variables.
//
//   Config  $XDG_CONFIG_HOME  else  home/.config
//   Data    $XDG_DATA_HOME    else  home/.local/share
//   State   $XDG_STATE_HOME   else  home/.local/state
//
// A variable counts only when it holds an absolute path (unset, empty and relative values are
// ignored, as the rules say). The home is $HOME when absolute, else the password database's entry.
// Trailing slashes are dropped. Thread: any (reads the environment only).
#pragma once

#include <optional>
#include <string>

namespace settings {

enum class XdgBase { kConfig, kData, kState };

// The user's home directory; nullopt when neither HOME nor the password database gives an
// absolute one.
std::optional<std::string> HomeDirectory();

// The base directory; nullopt when the variable is not usable and there is no home.
std::optional<std::string> XdgDirectory(XdgBase base);

// The system's own directory below a base: XdgDirectory(base) + "/vantoro". Without a home the
// base is taken below "/", as a process without one has always looked there.
std::string VantoroDirectory(XdgBase base);

// $XDG_RUNTIME_DIR when set and not empty; nullopt otherwise (the caller picks its fallback).
std::optional<std::string> RuntimeDirectory();

}  // namespace settings
