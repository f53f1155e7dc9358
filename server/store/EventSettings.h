// The [Events] section of the installation's settings file (server/store/Settings.h):
//
//   [Events]
//   Scope=object     only the sinks of the object a change was made through hear it (default)
//   Scope=table      every sink of every part server object of the process hears every change,
//                    and changes other programs make to the table file as well
//
// Read anew on every call.
#pragma once

enum class TEventScope { kObject, kTable };

// The Scope setting; kObject without the file, the section or the name. Raises Exception with
// the file name and line for a file that cannot be read or parsed and for another value.
TEventScope EventScopeSetting();
