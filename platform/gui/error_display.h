// The error display: how a failure that ends a user's command is shown.
//
// A message box with a stop icon and an OK button, captioned with the application's title, shows
// the failure's message with a full stop added when the message is not empty and its last
// character has a higher character code than the full stop (so "abc" gets one, while "abc.",
// "abc!", "abc#" and "x " keep their ending). With no display the box goes to standard error
// (see headless.h).
//
// Threads: GUI thread only.
#pragma once

#include <exception>
#include <string>
#include <string_view>

// The title made from a program file (a path or a name): its name up to the first full stop,
// with the first character in upper case and every letter after it in lower case ("vantoro" and
// "/opt/bin/KELDRIN.EXE" give "Vantoro" and "Keldrin").
std::string ErrorDisplayTitle(std::string_view programFile);

// The message as the error display shows it.
std::string ErrorDisplayText(std::string_view message);

// Shows message in the error display, captioned with Application.Title().
void ShowErrorDisplay(std::string_view message);

// The kind of a failure as a program names it: its class name ("EConvertError").
std::string ExceptionKindName(const std::exception& failure);

// The report of a failure that ended the program's start-up: a box captioned
// "Application Error" that names the kind of the failure and gives its message.
void ShowApplicationError(const std::exception& failure);
