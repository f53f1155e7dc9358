// Message boxes and message dialogs (the input prompt, a form, is input_query.h).
//
// Every box here is application-modal, has no owner window and runs Qt's modal loop, which keeps
// serving the process's other events (incoming calls among them) while the user decides. With
// no display (see internal/headless.h) a box is written to standard error instead and answered with its
// default button at once.
//
// Threads: GUI thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/modal_result.h"

// MessageBox flags: one button set, one icon, one default button, a modality.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_ICONHAND = 0x10;
inline constexpr unsigned MB_ICONSTOP = MB_ICONHAND;
inline constexpr unsigned MB_ICONERROR = MB_ICONHAND;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr unsigned MB_ICONASTERISK = 0x40;
inline constexpr unsigned MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr unsigned MB_DEFBUTTON1 = 0x000;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_APPLMODAL = 0x0000;
inline constexpr unsigned MB_SYSTEMMODAL = 0x1000;
inline constexpr unsigned MB_TASKMODAL = 0x2000;

// MessageBox answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows text captioned caption and returns the button chosen. Esc (and the close box) answers
// Cancel when the box has a Cancel button, OK when its only button is OK, and does nothing
// otherwise. The text is shown as it is (never as markup); CR LF breaks lines.
int MessageBox(std::string_view text, std::string_view caption, unsigned flags);

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// MessageDlg buttons, combined with |.
using TMsgDlgButtons = unsigned;
inline constexpr TMsgDlgButtons mbYes = 1 << 0;
inline constexpr TMsgDlgButtons mbNo = 1 << 1;
inline constexpr TMsgDlgButtons mbOK = 1 << 2;
inline constexpr TMsgDlgButtons mbCancel = 1 << 3;
inline constexpr TMsgDlgButtons mbAbort = 1 << 4;
inline constexpr TMsgDlgButtons mbRetry = 1 << 5;
inline constexpr TMsgDlgButtons mbIgnore = 1 << 6;
inline constexpr TMsgDlgButtons mbAll = 1 << 7;
inline constexpr TMsgDlgButtons mbNoToAll = 1 << 8;
inline constexpr TMsgDlgButtons mbYesToAll = 1 << 9;
inline constexpr TMsgDlgButtons mbOKCancel = mbOK | mbCancel;
inline constexpr TMsgDlgButtons mbYesNo = mbYes | mbNo;
inline constexpr TMsgDlgButtons mbYesNoCancel = mbYes | mbNo | mbCancel;

// Shows message with the icon of its type, captioned "Warning", "Error", "Information",
// "Confirm", or the application's title for mtCustom, and returns the modal result of the button
// chosen. The default button is OK, else Yes, else Retry, else the first one; Esc and the close
// box choose Cancel, else No, else OK, else nothing. No buttons at all means OK.
TModalResult MessageDlg(std::string_view message, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext = 0);
