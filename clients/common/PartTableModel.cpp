/*
 * Turns part values from the server into table cells and puts them in order. Fill stores an
 * event's values through TPartRecord::Set, while Reset takes over finished records; both then
 * signal the change, which makes the proxy sort and filter again. The proxy reads the same records
 * directly instead of going through data(). Whether a part is low is worked out from its record on
 * each request, so there is no stored mark to keep in step.
 */
#include "clients/common/PartTableModel.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QStyle>
#include <algorithm>
#include <optional>
#include <utility>

#include "contract/Vantoro_TLB.h"

namespace {

// Matches the exact type, so digits sent as a VT_BSTR stay text, and so does a number passed by
// reference (VT_I4 | VT_BYREF).
bool IsNumberType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
    case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}

// A pale red that keeps black text readable; the icon carries the mark for those who cannot
// tell the tint.
const QColor kLowBackground(255, 221, 214);

const char* HeadingOf(int32_t field) {
  switch (field) {
    case fnPartNumber: return "Part #";
    case fnDescription: return "Description";
    case fnUnitPrice: return "Unit Price";
    case fnOnHand: return "On Hand";
    case fnReorder: return "Reorder";
    default: return nullptr;
  }
}

// Checked before a field number is cast to size_t, where -1 would become a huge array index.
bool InRange(int32_t field) { return field >= 0 && field < TPartRecord::kFields; }

}  // namespace

void TPartRecord::Set(int32_t field, const OleVariant& value, const std::string& shownText) {
  Set(field, value.Raw(), shownText);
}

void TPartRecord::Set(int32_t field, const VARIANT& value, const std::string& shownText) {
  if (!InRange(field)) return;
  const auto f = static_cast<size_t>(field);
  text[f] = QString::fromStdString(shownText);
  // The flag is kept beside the number because 0 is a real quantity: numeric tells a true 0 from
  // the 0 stored for a text. Setting a text over a number clears both.
  numeric[f] = IsNumberType(value.vt);
  // A number is copied without allocating.
  number[f] = numeric[f] ? OleVariant(value).AsDouble() : 0;
}

bool TPartRecord::Low() const {
  // 100 on hand with a level of 100 is low, 25 with a level of 5 is not. A fresh record has both
  // flags false, so it is not low.
  return numeric[fnOnHand] && numeric[fnReorder] && number[fnOnHand] <= number[fnReorder];
}

TPartTableModel::TPartTableModel(std::vector<int32_t> shownFields) : shownFields_(std::move(shownFields)) {}

int TPartTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

int TPartTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shownFields_.size());
}

QVariant TPartTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const TPartRecord& record = records_[static_cast<size_t>(index.row())];
  const int32_t field = shownFields_[static_cast<size_t>(index.column())];
  if (!InRange(field)) return {};
  const auto f = static_cast<size_t>(field);
  switch (role) {
    case Qt::DisplayRole:
      return record.text[f];
    case kSortRole:
      // A QVariant holding a double makes 25 sort before 100, which their texts would not.
      return record.numeric[f] ? QVariant(record.number[f]) : QVariant(record.text[f]);
    case kLowRole:
      return record.Low();
    case Qt::TextAlignmentRole:
      return record.numeric[f] ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter)) : QVariant();
    case Qt::BackgroundRole:
      return record.Low() ? QVariant(QBrush(kLowBackground)) : QVariant();
    case Qt::ForegroundRole:
      // The text colour is fixed together with the tint, since a dark theme's light text would be
      // unreadable on it.
      return record.Low() ? QVariant(QBrush(Qt::black)) : QVariant();
    case Qt::DecorationRole:
      // QApplication::style() needs a QApplication; under a plain QCoreApplication the cell has no
      // icon.
      if (index.column() == 0 && record.Low() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
      return {};
    case Qt::ToolTipRole:
      return record.Low() ? QVariant(QStringLiteral("Low stock: on hand at or below the reorder level")) : QVariant();
    default:
      return {};
  }
}

QVariant TPartTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) return {};
  const char* heading = HeadingOf(shownFields_[static_cast<size_t>(section)]);
  return heading ? QVariant(QString::fromLatin1(heading)) : QVariant();
}

void TPartTableModel::Reset(std::vector<TPartRecord> records) {
  beginResetModel();
  records_ = std::move(records);
  endResetModel();
}

// Updates one row in place from parallel arrays: element i of fields names the field for element i
// of values, so fields must cover the index range of values. With fields {4} and values {30}, just
// the reorder level changes.
void TPartTableModel::Fill(int row, const OleVariant& fields, const OleVariant& values) {
  if (row < 0 || row >= rowCount()) return;
  TPartRecord& record = records_[static_cast<size_t>(row)];
  const LONG high = values.HighBound();
  for (LONG i = values.LowBound(); i <= high; ++i) {
    const OleVariant field = fields.GetElement(i);
    if (field.IsEmpty() || field.IsNull()) continue;
    const double number = field.AsDouble();
    // The range is tested before the cast, because converting a double that int32_t cannot hold is
    // undefined. A fraction such as 2.5 differs from its cast, 2, and is skipped.
    if (number < 0 || number >= TPartRecord::kFields || number != static_cast<int32_t>(number)) continue;
    const OleVariant value = values.GetElement(i);
    record.Set(static_cast<int32_t>(number), value, value.AsString());
  }
  // The whole row is announced, not just the columns written: a new quantity or reorder level can
  // change the tint of every cell, even when its own column is not shown.
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

int TPartTableModel::LowCount() const {
  return static_cast<int>(std::count_if(records_.begin(), records_.end(), [](const TPartRecord& r) { return r.Low(); }));
}

TPartTableProxy::TPartTableProxy() {
  // The sort role and case setting serve the base class's lessThan, used when the source is not a
  // parts table. The dynamic setting moves a row as soon as Fill changes its sort value.
  setSortRole(TPartTableModel::kSortRole);
  setDynamicSortFilter(true);
  setSortCaseSensitivity(Qt::CaseInsensitive);
}

void TPartTableProxy::setSourceModel(QAbstractItemModel* model) {
  // Set before the base call, whose reset signals can already lead a view to ask for rows. Any
  // other kind of model gives null here.
  parts_ = dynamic_cast<const TPartTableModel*>(model);
  QSortFilterProxyModel::setSourceModel(model);
}

void TPartTableProxy::SetFilterText(const QString& text) {
  if (text == filterText_) return;
  filterText_ = text;
  // Runs filterAcceptsRow again without giving up the current sort.
  invalidateRowsFilter();
}

void TPartTableProxy::SetLowStockOnly(bool only) {
  if (only == lowOnly_) return;
  lowOnly_ = only;
  invalidateRowsFilter();
}

bool TPartTableProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  // parts_ only while it is still the source (a source that is destroyed leaves the proxy by itself).
  const TPartTableModel* model = sourceModel() == parts_ ? parts_ : nullptr;
  if (!model || sourceParent.isValid()) return true;
  const TPartRecord& record = model->Record(sourceRow);
  // Both filters must pass: of the low parts W-10 Washer and N-3 Nut, the text "n" leaves N-3.
  if (lowOnly_ && !record.Low()) return false;
  if (filterText_.isEmpty()) return true;
  return record.text[fnPartNumber].contains(filterText_, Qt::CaseInsensitive) ||
         record.text[fnDescription].contains(filterText_, Qt::CaseInsensitive);
}

bool TPartTableProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  // Straight from the records: a sort of many rows makes millions of comparisons, too many to
  // pass each value through a QVariant.
  // parts_ only while it is still the source (a source that is destroyed leaves the proxy by itself).
  const TPartTableModel* model = sourceModel() == parts_ ? parts_ : nullptr;
  if (!model) return QSortFilterProxyModel::lessThan(left, right);
  const int32_t field = model->FieldOfColumn(left.column());
  // False in both directions means equal, so the rows keep their order.
  if (!InRange(field)) return false;
  const auto f = static_cast<size_t>(field);
  const TPartRecord& a = model->Record(left.row());
  const TPartRecord& b = model->Record(right.row());
  // True when the left value is the number, which puts numbers before texts in ascending order and
  // keeps mixed columns consistently ordered.
  if (a.numeric[f] != b.numeric[f]) return a.numeric[f];
  // Equal numbers give false both ways, so the stable sort leaves two prices of 12.5 in server
  // order.
  if (a.numeric[f]) return a.number[f] < b.number[f];
  return QString::compare(a.text[f], b.text[f], Qt::CaseInsensitive) < 0;
}
