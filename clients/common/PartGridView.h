// TPartGridView: the part of a client's TfrmMain that owns the grid's content. It keeps the
// client's field array FFieldNumbers, reloads the whole grid from the server (RefreshGrid),
// writes one part into one row (FillRow), and answers the server's events: OnAdd and OnDelete
// reload the grid, OnModify rewrites the row whose part number cell equals the event's part
// number exactly, or reloads when no row does. Each TfrmMain forwards its FormCreate and its
// PartServer1Add, PartServer1Delete and PartServer1Modify handlers to one view.
//
// The grid: row 0 holds the headings ("Part #", "Description", "Unit Price", "On Hand",
// "Reorder", by the column's field number), rows 1 to n the parts in the server's order, column c
// the field FFieldNumbers[c]; column 0 is the part number in both clients. A string value is
// shown as it is (in the program's 8-bit text); any other value is converted by
// VariantChangeTypeEx to a string under LOCALE_USER_DEFAULT with no flags.
//
// Failures: a failing GetAll leaves RefreshGrid before the grid changes; a value without a text
// form raises "Invalid variant type conversion" (cells written before it keep their text); array
// shape faults raise the variant messages. From an event handler they reach the error display
// through the component's sink.
//
// Beside the grid the view keeps a table model of the same parts (PartTableModel.h), written
// together with the grid, that the window's sorted and filtered table shows. Its reload asks
// the server for every field, the reorder level included also where the grid has no column for
// it, so that both clients can tell which parts are low. A reload keeps the selected part
// selected when it is still there.
//
// Ownership and threads: the window owns the view, the grid and the component, and destroys the
// view first; the view holds plain references to the other two. Main thread only. RefreshGrid
// writes the grid only after its own GetAll has returned and makes no call while writing, so a
// reload nested inside its wait (an event arriving meanwhile) never interleaves with it.
// With many rows it converts the reply's values to texts on up to eight threads of its own,
// which only read the reply and have ended before it writes the grid.
#pragma once

#include <cstdint>
#include <string>

#include "clients/common/PartTableModel.h"
#include "contract/Vantoro_TLB_client.h"
#include "platform/automation/ole_variant.h"
#include "platform/gui/string_grid.h"

// Which fields a client shows: every field (the admin client, bounds 0 to 4) or all but the
// reorder level (the stock client, bounds 0 to 3).
enum class TShownFields { sfAllFields, sfStockFields };

class TPartGridView {
 public:
  // Builds FFieldNumbers (the window's FormCreate). The grid and component must outlive the
  // view.
  TPartGridView(TStringGrid& grid, Vantoro_TLB::TPartServer& partServer, TShownFields shown);
  TPartGridView(const TPartGridView&) = delete;
  TPartGridView& operator=(const TPartGridView&) = delete;

  // An array of VT_I4 with bounds 0 to 4 or 0 to 3 holding 0, 1, 2, ... in index order; also the
  // field array the admin client sends with AddPart, GetPart and ModifyPart.
  const OleVariant& FieldNumbers() const { return FFieldNumbers; }

  // The parts as a table model, rows in the grid's order (grid row r is model row r - 1).
  TPartTableModel& Model() { return model_; }

  // Reloads every row and the headings through one GetAll.
  void RefreshGrid();
  // Writes values[i] into the column that shows fields[i], for each index of values; fields the
  // client does not show are skipped, columns not named keep their text.
  void FillRow(int32_t row, const OleVariant& fields, const OleVariant& values);

  // The window's handlers of PartServer1's events.
  void PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues);
  void PartServer1Delete(TObject* Sender, OleVariant& PartNumber);
  void PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                         const OleVariant& varValues);

  // Binds the three handlers of partServer to this view (what the windows' design settings do
  // through their own handlers).
  void BindHandlers();

  // The heading of a field number; null for a number that names no field.
  static const char* Heading(int32_t fieldNumber);
  // The text a cell shows for a value.
  static std::string ValueText(const OleVariant& value);

 private:
  TStringGrid& StringGrid1;
  Vantoro_TLB::TPartServer& PartServer1;
  OleVariant FFieldNumbers;
  // Every field: what a reload asks for.
  OleVariant readFields_;
  TPartTableModel model_;
};
