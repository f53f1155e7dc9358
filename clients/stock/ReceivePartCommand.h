// Edit > Receive Part... of the stock client's window: asks how many of the selected part have
// arrived and sends IPartServer2::ReceivePart for it. As with Use Part..., the window changes no
// cell itself: the server's OnModify event rewrites the part's On Hand cell. A part server
// without the second interface, and every refusal, reach the error display with their messages.
#pragma once

class TMenuItem;

namespace Quorvel {

class TfrmMain;

// Adds the command to the end of form's Edit menu; the form owns the item. The item.
TMenuItem* AddReceivePartCommand(TfrmMain& form);

// The command's body, for the item's OnClick.
void ReceivePartClick(TfrmMain& form);

}  // namespace Quorvel
