// Running without a display.
//
// A program of this system may be started where no one can see a window: COM starts servers on
// machines without a desktop session. With no display (neither DISPLAY nor WAYLAND_DISPLAY set)
// and no platform asked for in QT_QPA_PLATFORM, the process runs on Qt's offscreen platform, and
// every report or question that would be a box nobody can see is written to standard error and
// taken as answered with its default button, so nothing waits for a click that cannot come.
//
// When QT_QPA_PLATFORM names a platform (tests set "offscreen"), boxes stay real widgets.
//
// Threads: call these on the GUI thread; SelectGuiPlatform before any other thread is started,
// because it changes the environment.
#pragma once

#include <string_view>

enum class BoxDelivery {
  kOnScreen,        // boxes are windows that a user (or a test) answers
  kStandardError,   // no display: boxes are written to standard error and answered by default
};

// Decides the platform. Call once before the QApplication is created; later calls change
// nothing. When it chooses offscreen, it sets QT_QPA_PLATFORM for Qt's start-up only:
// ReleaseGuiPlatformEnvironment takes the variable away again, so that programs this process
// starts decide for themselves.
void SelectGuiPlatform();
void ReleaseGuiPlatformEnvironment();

// How boxes reach the user in this process (kOnScreen until SelectGuiPlatform chose otherwise).
BoxDelivery CurrentBoxDelivery();

// Writes a box that nobody can see to standard error: "<caption>: <text>", and, when the box
// offered a choice, the answer it was given.
void WriteUnseenBox(std::string_view caption, std::string_view text, std::string_view answer = {});
