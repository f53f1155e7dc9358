#include "clients/common/PartGridView.h"

#include <array>
#include <optional>
#include <vector>

namespace {

// The number a field array element holds, compared as a number; an empty or null element names
// no field. Anything else that is no number raises "Invalid variant type conversion".
std::optional<double> FieldNumberOf(const OleVariant& element) {
  if (element.IsEmpty() || element.IsNull()) return std::nullopt;
  return element.AsDouble();
}

}  // namespace

TPartGridView::TPartGridView(TStringGrid& grid, Vantoro_TLB::TPartServer& partServer, TShownFields shown)
    : StringGrid1(grid),
      PartServer1(partServer),
      model_(shown == TShownFields::sfAllFields
                 ? std::vector<int32_t>{fnPartNumber, fnDescription, fnUnitPrice, fnOnHand, fnReorder}
                 : std::vector<int32_t>{fnPartNumber, fnDescription, fnUnitPrice, fnOnHand}) {
  const LONG high = shown == TShownFields::sfAllFields ? fnReorder : fnOnHand;
  FFieldNumbers = OleVariant::CreateArray(0, high, VT_I4);
  for (LONG i = 0; i <= high; ++i) FFieldNumbers.PutElement(i, OleVariant(static_cast<int32_t>(i)));
  readFields_ = OleVariant::CreateArray(0, fnReorder, VT_I4);
  for (LONG i = 0; i <= fnReorder; ++i) readFields_.PutElement(i, OleVariant(static_cast<int32_t>(i)));
}

const char* TPartGridView::Heading(int32_t fieldNumber) {
  switch (fieldNumber) {
    case fnPartNumber:
      return "Part #";
    case fnDescription:
      return "Description";
    case fnUnitPrice:
      return "Unit Price";
    case fnOnHand:
      return "On Hand";
    case fnReorder:
      return "Reorder";
    default:
      return nullptr;
  }
}

std::string TPartGridView::ValueText(const OleVariant& value) {
  // AsString keeps a string as it is and converts anything else with VariantChangeTypeEx under
  // LOCALE_USER_DEFAULT and no flags.
  return value.AsString();
}

void TPartGridView::RefreshGrid() {
  const OleVariant rows = PartServer1.GetAll(readFields_);
  // Every bound is read before the grid changes, so a reply that is no array leaves it as it was.
  const LONG low = rows.LowBound();
  const LONG high = rows.HighBound();
  const LONG fieldLow = FFieldNumbers.LowBound();
  const LONG fieldHigh = FFieldNumbers.HighBound();

  // The part selected before, found again by its number after the rows have moved.
  const int selectedRow = StringGrid1.Row();
  const std::string selected = selectedRow > 0 && selectedRow < StringGrid1.RowCount() ? StringGrid1.Cells(0, selectedRow) : "";

  StringGrid1.SetRowCount(static_cast<int>(high - low + 1) + 1);
  StringGrid1.SetColCount(static_cast<int>(fieldHigh - fieldLow + 1));
  for (LONG c = fieldLow; c <= fieldHigh; ++c) {
    if (const char* heading = Heading(FFieldNumbers.GetElement(c).AsInteger()))
      StringGrid1.SetCells(static_cast<int>(c), 0, heading);
  }
  // The column of each field read, found once for all rows (-1: not shown).
  std::array<int, fnReorder + 1> columnOf;
  columnOf.fill(-1);
  for (LONG c = fieldLow; c <= fieldHigh; ++c) {
    const std::optional<double> field = FieldNumberOf(FFieldNumbers.GetElement(c));
    if (field && *field >= 0 && *field <= static_cast<double>(fnReorder) && *field == static_cast<int>(*field) &&
        columnOf[static_cast<size_t>(*field)] < 0)
      columnOf[static_cast<size_t>(*field)] = static_cast<int>(c);
  }
  std::vector<TPartRecord> records;
  records.reserve(static_cast<size_t>(high - low + 1));
  int32_t row = 1;
  int found = 0;
  // The grid tells its widget once, after the last row, instead of once per cell.
  struct Update {
    TStringGrid& grid;
    explicit Update(TStringGrid& g) : grid(g) { grid.BeginUpdate(); }
    ~Update() { grid.EndUpdate(); }
  } update(StringGrid1);
  for (LONG i = low; i <= high; ++i) {
    const OleVariant values = rows.GetElement(i);
    TPartRecord& record = records.emplace_back();
    const LONG valueHigh = values.HighBound();
    for (LONG v = values.LowBound(); v <= valueHigh; ++v) {
      // An index outside the fields read raises the array's own error, as FillRow would.
      if (v < 0 || v > fnReorder) (void)readFields_.GetElement(v);
      const OleVariant value = values.GetElement(v);
      const int column = columnOf[static_cast<size_t>(v)];
      // A field the grid does not show has no text there; its number is what counts.
      std::string text;
      if (column >= 0) {
        text = ValueText(value);
        StringGrid1.SetCells(column, row, text);
      } else {
        try {
          text = ValueText(value);
        } catch (const Exception&) {
        }
      }
      record.Set(static_cast<int32_t>(v), value, text);
    }
    if (!found && !selected.empty() && StringGrid1.Cells(0, row) == selected) found = row;
    ++row;
  }
  model_.Reset(std::move(records));
  if (found) StringGrid1.SetRow(found);
}

void TPartGridView::FillRow(int32_t row, const OleVariant& fields, const OleVariant& values) {
  const LONG fieldLow = FFieldNumbers.LowBound();
  const LONG fieldHigh = FFieldNumbers.HighBound();
  const LONG high = values.HighBound();
  for (LONG i = values.LowBound(); i <= high; ++i) {
    const std::optional<double> field = FieldNumberOf(fields.GetElement(i));
    if (!field) continue;
    for (LONG c = fieldLow; c <= fieldHigh; ++c) {
      if (FFieldNumbers.GetElement(c).AsInteger() == *field)
        StringGrid1.SetCells(static_cast<int>(c), row, ValueText(values.GetElement(i)));
    }
  }
}

void TPartGridView::PartServer1Add(TObject*, const OleVariant&, const OleVariant&) { RefreshGrid(); }

void TPartGridView::PartServer1Delete(TObject*, OleVariant&) { RefreshGrid(); }

void TPartGridView::PartServer1Modify(TObject*, OleVariant& PartNumber, const OleVariant& varFields,
                                      const OleVariant& varValues) {
  // Exact comparison over the whole text: letter case and trailing blanks count. Row 0 holds the
  // headings and is never compared.
  const std::string number = PartNumber.AsString();
  for (int row = 1; row < StringGrid1.RowCount(); ++row) {
    if (StringGrid1.Cells(0, row) == number) {
      FillRow(row, varFields, varValues);
      model_.Fill(row - 1, varFields, varValues);
      return;
    }
  }
  RefreshGrid();
}

void TPartGridView::BindHandlers() {
  PartServer1.OnAdd = [this](TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
    PartServer1Add(Sender, varFields, varValues);
  };
  PartServer1.OnDelete = [this](TObject* Sender, OleVariant& PartNumber) { PartServer1Delete(Sender, PartNumber); };
  PartServer1.OnModify = [this](TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                const OleVariant& varValues) {
    PartServer1Modify(Sender, PartNumber, varFields, varValues);
  };
}
