// ProgramIcon: a program's window icon. It is the icon the installed theme holds under the
// program's desktop icon name (packaging/desktop/ installs them in hicolor), and otherwise the
// same design drawn here, a rounded square in the program's colour with its initial, so that a
// program run from its build tree has one too.
//
// Threads: GUI thread only (it paints a pixmap).
#pragma once

#include <QColor>
#include <QIcon>
#include <string>

QIcon ProgramIcon(const std::string& iconName, char initial, const QColor& colour);
