// The installation settings of the part server, read from one settings file so that they hold
// however the server was started (by a user, by COM, by the partdb tool). docs/settings.md
// describes the file.
//
//   $XDG_CONFIG_HOME/vantoro/vantoro.conf        ($HOME/.config when XDG_CONFIG_HOME is unset)
//   [PartDB]
//   PATH=/srv/vantoro/data
//
// Without the file or the setting, the table directory is $XDG_DATA_HOME/vantoro/data
// ($HOME/.local/share when XDG_DATA_HOME is unset). Everything is read anew on every call.
#pragma once

#include <string>

// The settings file's path.
std::string SettingsFilePath();
// The table directory used when the settings file names none.
std::string DefaultPartDbPath();
// The directory of the parts table: the PATH setting of section [PartDB], or the default.
// Raises Exception with the file name and line for a file that cannot be read or parsed, and for
// a PATH that is not absolute.
std::string PartDbPath();
