// TStringGrid: a grid of texts of a form's design (a QTableWidget).
//
// The texts are kept by the grid itself, one string per cell in a table model of its own that
// the widget shows, not as one QTableWidgetItem per cell, so that a grid of a million rows is
// filled in about the time its texts take to copy. The widget's QTableView side (model(),
// headers, visualRect, the selection model) works as usual and its signals currentCellChanged,
// itemSelectionChanged and cellPressed/Clicked/DoubleClicked/Activated/Entered are still sent;
// its item functions (item, setItem, rowCount, setCurrentCell, ...) are not for use on a grid's
// widget, which holds no items.
//
// Columns and rows are counted from 0. There are no fixed (heading) rows or columns: row 0 is an
// ordinary row that scrolls and can be selected like any other, so Qt's header views are never
// shown. The user cannot edit cells. With goRowSelect the whole row is selected; with
// goRangeSelect the user can extend the selection over neighbouring rows (Shift with a click or
// an arrow key, or dragging). Row is the current row, the one the keyboard moves.
//
// Changing ColCount or RowCount keeps the text of every cell that is still inside the grid; new
// cells are empty. Counts below 1 become 1. Cells outside the grid raise
// EInvalidGridOperation "Grid index out of range".
//
// Design settings: "columnCount" and "rowCount"; dynamic properties DefaultColWidth (default
// 80), DefaultRowHeight (default 18), Options (names joined by commas; default
// "goFixedVertLine,goFixedHorzLine,goVertLine,goHorzLine,goRangeSelect,goRowSelect"), and
// FixedCols / FixedRows, which must be 0.
//
// Threads: GUI thread only. Lifetime: see control.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/control.h"

class QTableWidget;
class TStringGridCells;

class EInvalidGridOperation : public Exception {
 public:
  using Exception::Exception;
};

// Grid options, combined with |. goEditing is not offered: cells are never edited.
using TGridOptions = unsigned;
inline constexpr TGridOptions goFixedVertLine = 1;
inline constexpr TGridOptions goFixedHorzLine = 2;
inline constexpr TGridOptions goVertLine = 4;
inline constexpr TGridOptions goHorzLine = 8;
inline constexpr TGridOptions goRangeSelect = 16;
inline constexpr TGridOptions goRowSelect = 32;
inline constexpr TGridOptions goTabs = 64;

// A rectangle of cells, corners included.
struct TGridRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const TGridRect&) const = default;
};

class TStringGrid : public TControl {
 public:
  TStringGrid(TComponent* owner, QTableWidget* table);

  int ColCount() const;
  void SetColCount(int count);
  int RowCount() const;
  void SetRowCount(int count);

  std::string Cells(int col, int row) const;
  void SetCells(int col, int row, std::string_view text);

  // The current cell. Setting it selects that cell (its row with goRowSelect) alone.
  int Row() const;
  void SetRow(int row);
  int Col() const;
  void SetCol(int col);
  // The selected cells: with goRowSelect whole rows, from column 0 to the last column.
  TGridRect Selection() const;

  int DefaultColWidth() const;
  void SetDefaultColWidth(int width);
  int DefaultRowHeight() const;
  void SetDefaultRowHeight(int height);
  TGridOptions Options() const { return options_; }
  void SetOptions(TGridOptions options);

  // Many cells written at once: between the two, SetCells tells the widget nothing, and the
  // last EndUpdate tells it once that every cell may have changed. Pairs nest.
  void BeginUpdate();
  void EndUpdate();

 private:
  QTableWidget* Table() const;
  void CheckCell(int col, int row) const;
  void KeepCurrentCell();
  void SelectCell(int col, int row);

  TGridOptions options_;
  TStringGridCells* cells_ = nullptr;  // owned by the widget
  int updating_ = 0;
  bool changedWhileUpdating_ = false;
};
