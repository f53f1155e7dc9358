// TPartTableModel and TPartTableProxy: the parts a client shows, as a Qt table model, and the
// sorted and filtered view of it that the window's table shows.
//
// The model holds one row per part in the server's order (the grid's rows 1 to n, without the
// heading row), one column per shown field. Each value is kept as the grid's text and, when the
// server sent a number, as that number, so that sorting compares numbers as numbers whatever
// the locale writes. It also keeps the on-hand quantity and the reorder level of every part,
// shown or not: a part whose quantity is at or below its reorder level is "low", drawn with a
// tinted background and a warning icon in its first column, so the mark does not rest on
// colour alone.
//
// The proxy sorts stably by the clicked column (numbers before texts, texts without regard to
// letter case) and keeps the sort when the model is reloaded; its filter matches the part number
// or the description, ignoring letter case, and can keep only the low rows.
//
// Threads: GUI thread only. The model is owned by the grid view (PartGridView.h), the proxy by
// the window.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"

// One part as the model keeps it; indexed by field number (0 part number to 4 reorder level).
struct TPartRecord {
  static constexpr int kFields = 5;
  std::array<QString, kFields> text;
  std::array<double, kFields> number{};
  std::array<bool, kFields> numeric{};

  // Takes one value of the server: the text the grid shows and, for a number, the number.
  void Set(int32_t field, const OleVariant& value, const std::string& shownText);
  void Set(int32_t field, const VARIANT& value, const std::string& shownText);
  // At or below the reorder level; false while either number is unknown.
  bool Low() const;
};

class TPartTableModel : public QAbstractTableModel {
 public:
  // Sort key of a cell: the number for numeric values, else the text.
  static constexpr int kSortRole = Qt::UserRole + 1;
  // True for a low row (any column).
  static constexpr int kLowRole = Qt::UserRole + 2;

  // shownFields: the field number of each column, in column order.
  explicit TPartTableModel(std::vector<int32_t> shownFields);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Replaces every row (a reload).
  void Reset(std::vector<TPartRecord> records);
  // Takes the values of fields (an event's arrays) into row; fields not kept are skipped.
  void Fill(int row, const OleVariant& fields, const OleVariant& values);
  const TPartRecord& Record(int row) const { return records_.at(static_cast<size_t>(row)); }
  int LowCount() const;
  // The field number a column shows.
  int32_t FieldOfColumn(int column) const { return shownFields_.at(static_cast<size_t>(column)); }

 private:
  std::vector<int32_t> shownFields_;
  std::vector<TPartRecord> records_;
};

class TPartTableProxy : public QSortFilterProxyModel {
 public:
  TPartTableProxy();

  // Rows whose part number or description contains text (letter case ignored); empty: all.
  void SetFilterText(const QString& text);
  const QString& FilterText() const { return filterText_; }
  void SetLowStockOnly(bool only);
  bool LowStockOnly() const { return lowOnly_; }

  void setSourceModel(QAbstractItemModel* model) override;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  const TPartTableModel* parts_ = nullptr;  // the source model, when it is a parts table
  QString filterText_;
  bool lowOnly_ = false;
};
