// Ending when the display goes away.
//
// On X11, Qt ends the process with exit(1) the moment it finds its connection to the X server
// broken (a logout, an X server that was killed). exit() runs the static destructors, and Qt's
// own statics, made after the application object, go first: the forms and modules freed after
// them would work on a half-destroyed Qt, and COM would be uninitialised after its own state.
// So the moment is caught before that: Qt reports the broken connection as a message first, and
// a message handler that finds the connection broken hands over to the program's own ending
// (TApplication::EndForLostDisplay), which never returns.
//
// Threads: installed on the GUI thread; messages of other threads are passed on untouched, the
// ending runs on the GUI thread only.
#pragma once

// The exit status of a program whose display went away.
inline constexpr int kExitDisplayLost = 3;

// Installs the watch when the application runs on X11 (once; later calls do nothing). Messages
// are passed on to the handler that was installed before. onLost runs once, on the GUI thread,
// when a message arrives while the connection to the X server is broken, and is expected not to
// return. Messages made while it runs reach Qt's default output (Qt does not call a handler
// from inside itself).
void WatchDisplay(void (*onLost)());

// Whether the application's connection to its X server is broken (false on other platforms).
bool DisplayConnectionBroken();
