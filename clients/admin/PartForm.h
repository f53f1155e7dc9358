// TfrmPart (unit PartForm): the "Part Properties" dialog of the admin client, where the user
// enters or changes the five values of one part.
//
// Its caller makes one dialog per command with no owner, may write the five edits, shows it
// modally and, after mrOk, reads PartNumber, Description, UnitPrice, OnHand and Reorder. The
// dialog never talks to the part server and checks nothing against the parts table; it only
// converts the texts of its three number edits (StrToFloat, StrToInt).
//
// Confirming (OK, or Enter in any edit) reads the edits in order: the part number and the
// description as typed, then the unit price, the on-hand quantity and the reorder level. When a
// number does not convert, reading stops there, the conversion error goes to the error display
// and the dialog stays open with the focus on the edit that failed, so mrOk always means that all
// five values were read and a caller never sends a half-read part. Cancelling (Cancel, Esc, the
// close box) reads nothing.
//
// The part number and description edits take as many characters as the parts table's columns
// keep (12 and 25), so what the user types is what the table stores; the store would otherwise
// cut a longer text without a word. Text that the caller writes into an edit is not cut.
//
// Ownership and threads: the caller owns the dialog (TForm::Create) and frees it on every path;
// main thread only. While it is shown, the modal loop keeps serving the server's events to the
// caller's window.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/button.h"
#include "platform/gui/edit.h"
#include "platform/gui/form.h"
#include "platform/gui/label.h"
#include "platform/gui/panel.h"

namespace Keldrin {

class TfrmPart : public TForm {
 public:
  TfrmPart();

  TPanel* pnlClient = nullptr;
  TLabel* Label1 = nullptr;
  TEdit* ecPartNumber = nullptr;
  TLabel* Label2 = nullptr;
  TEdit* ecDescription = nullptr;
  TLabel* Label3 = nullptr;
  TEdit* ecUnitPrice = nullptr;
  TLabel* Label4 = nullptr;
  TEdit* ecOnHand = nullptr;
  TLabel* Label5 = nullptr;
  TEdit* ecReorder = nullptr;
  TPanel* pnlBottom = nullptr;
  TButton* btnOK = nullptr;
  TButton* btnCancel = nullptr;

  void btnOKClick(TObject* Sender);

  // The values read by the last confirmation; empty and 0 until then. A confirmation that fails
  // at a number leaves the values before it read and the rest as they were.
  std::string PartNumber;
  std::string Description;
  double UnitPrice = 0;
  int32_t OnHand = 0;
  int32_t Reorder = 0;
};

}  // namespace Keldrin
