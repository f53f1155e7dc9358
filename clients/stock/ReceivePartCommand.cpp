/*
 * Builds a menu action, wraps it in a component of the form, and runs a receipt on each click:
 * prompt, conversion, selected part number, one server call. A cancelled prompt ends it before the
 * server is touched. Nothing is kept between clicks, so row and interface are fetched anew.
 */
#include "clients/stock/ReceivePartCommand.h"

#include <QAction>
#include <QMenu>
#include <string>

#include "clients/stock/MainForm.h"
#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/client_component/ole_server.h"
#include "platform/com/exception.h"
#include "platform/gui/conversions.h"
#include "platform/gui/input_query.h"

namespace Quorvel {

TMenuItem* AddReceivePartCommand(TfrmMain& form) {
  auto* menu = qobject_cast<QMenu*>(form.Edit1->DesignObject());
  auto* action = new QAction(QStringLiteral("&Receive Part..."), menu);
  action->setObjectName(QStringLiteral("ReceivePart1"));
  if (menu) menu->addAction(action);
  auto* item = new TMenuItem(&form, action);
  item->SetName("ReceivePart1");
  // The handler keeps a reference to form, which must therefore outlive the item.
  item->OnClick = [&form](TObject*) { ReceivePartClick(form); };
  return item;
}

void ReceivePartClick(TfrmMain& form) {
  std::string quantity;
  if (!InputQuery("Receive Part", "How many have arrived?", quantity)) return;
  const int32_t count = StrToInt(quantity);
  // Taken after the prompt has closed, as Use Part... does; the server refuses what it does not know.
  const BStr partNumber = BStr::FromAnsi(form.StringGrid1->Cells(0, form.StringGrid1->Row()));
  ComPtr<IPartServer> server = form.PartServer1->DefaultInterface();
  ComPtr<IPartServer2> receiving;
  if (FAILED(server->QueryInterface(IID_IPartServer2, receiving.put_void())) || !receiving)
    throw Exception("This part server takes no receipts: it has no IPartServer2.");
  // Clears error information an earlier call left on this thread, so a refusal is not reported
  // with an older message.
  SetErrorInfo(0, nullptr);
  CheckSafeCallResult(receiving->ReceivePart(partNumber.get(), count));
}

}  // namespace Quorvel
