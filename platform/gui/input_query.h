// The input prompt, a form of its own (message boxes and message dialogs are dialogs.h).
//
// Like every box of this layer it is application-modal and runs a modal loop that keeps serving
// the process's other events; with no display (see internal/headless.h) it is written to
// standard error and answered OK at once, leaving value as it was.
//
// Threads: GUI thread only.
#pragma once

#include <string>
#include <string_view>

// The input prompt: a small dialog centred on the screen, captioned title, with prompt above an
// edit that holds value (selected, up to 255 characters typed) and the buttons "OK" (default,
// Enter) and "Cancel" (Esc, and the close box). Returns true and the edited text in value on OK;
// false, leaving value unchanged, on Cancel. Its components are named lblPrompt, ecValue, btnOK
// and btnCancel.
bool InputQuery(std::string_view title, std::string_view prompt, std::string& value);
