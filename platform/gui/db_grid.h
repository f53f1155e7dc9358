// TDBGrid: a read-only grid over a dataset (a QTableView of the design, bound to a TDataSource).
//
// The grid shows the dataset itself, not a copy: rows appear, go and change as the dataset tells
// its data source. Its selected row is the dataset's current row both ways: a move of the
// dataset's current row selects that row, and the user's selection (mouse, arrow keys, paging)
// makes it the current row. Cells cannot be edited; number columns are right-aligned and show
// the value as FloatToStr does (up to 15 significant digits); empty values show nothing.
// Ctrl+Delete deletes the current row straight from the dataset, after asking "Delete record?"
// (caption "Confirm", OK and Cancel) when dgConfirmDelete is set; failures go to the error
// display. With dgRowSelect the grid keeps only the arrow and paging keys from its window: Tab
// moves the focus on, Enter and Esc reach the form.
//
// Columns come from SetColumns or the design; with none, every field of the dataset is shown
// under its own name. A column whose field the dataset lacks stays empty.
//
// A row mark (SetRowMark) picks rows to stand out: a marked row has a tinted background, a
// warning icon in its first column and the mark's tooltip, so that the mark does not rest on
// colour alone.
//
// Design settings, dynamic properties of the QTableView: Options (names joined by commas, from
// dgTitles dgIndicator dgColumnResize dgColLines dgRowLines dgTabs dgRowSelect
// dgAlwaysShowSelection dgConfirmDelete dgCancelOnExit; dgEditing is refused, the grid never
// edits), Columns (a list of "FIELD|Title|alignment", alignment one of taLeftJustify,
// taRightJustify, taCenter, left when left out), ReadOnly (no Ctrl+Delete).
//
// Threads: GUI thread only. Lifetime: see control.h. The data source is not owned; it must stay
// alive while it is set, so a form that owns one sets the grid's source to nullptr before the
// source goes (TDataSource gives no notice of its own destruction).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/control.h"
#include "platform/gui/label.h"

class QTableView;
class TDataSource;
class DataGridModel;
class QObject;
class TTable;

// Whether row of table is marked; called while the grid paints, so it must not move the table.
using TRowMark = std::function<bool(const TTable& table, int row)>;

struct TColumn {
  std::string FieldName;
  std::string Title;
  TAlignment TitleAlignment = TAlignment::taLeftJustify;
};

using TDBGridOptions = unsigned;
inline constexpr TDBGridOptions dgTitles = 1 << 0;
inline constexpr TDBGridOptions dgIndicator = 1 << 1;
inline constexpr TDBGridOptions dgColumnResize = 1 << 2;
inline constexpr TDBGridOptions dgColLines = 1 << 3;
inline constexpr TDBGridOptions dgRowLines = 1 << 4;
inline constexpr TDBGridOptions dgTabs = 1 << 5;
inline constexpr TDBGridOptions dgRowSelect = 1 << 6;
inline constexpr TDBGridOptions dgAlwaysShowSelection = 1 << 7;
inline constexpr TDBGridOptions dgConfirmDelete = 1 << 8;
inline constexpr TDBGridOptions dgCancelOnExit = 1 << 9;

class TDBGrid : public TControl {
 public:
  TDBGrid(TComponent* owner, QTableView* view);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);

  int ColumnCount() const;
  const TColumn& Column(int index) const;
  void SetColumns(std::vector<TColumn> columns);

  TDBGridOptions Options() const { return options_; }
  void SetOptions(TDBGridOptions options);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // What the grid shows: the number of data rows, a cell's text, the selected row (-1: none).
  int RowCount() const;
  std::string CellText(int col, int row) const;
  int SelectedRow() const;

  // Marks the rows for which mark answers true (none when empty), with tip as their tooltip.
  void SetRowMark(TRowMark mark, std::string tip);
  bool RowMarked(int row) const;

  // Ctrl+Delete as the user gives it.
  void DeleteCurrentRow();

 private:
  QTableView* View() const;

  DataGridModel* model_;  // owned by the view
  QObject* keys_;         // owned by the view, freed with this grid
  TDBGridOptions options_;
  bool readOnly_ = false;
};
