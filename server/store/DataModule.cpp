#include "server/store/DataModule.h"

#include <limits>
#include <optional>

#include "contract/Vantoro_TLB.h"
#include "platform/automation/safe_array.h"
#include "server/store/Parts.h"
#include "server/store/Settings.h"

TPartDM* PartDM = nullptr;

namespace {

// Keeps the grid from following every step of a walk; it learns where the walk ended.
class ControlsDisabled {
 public:
  explicit ControlsDisabled(TTable& table) : table_(table) { table_.DisableControls(); }
  ~ControlsDisabled() { table_.EnableControls(); }

 private:
  TTable& table_;
};

}  // namespace

TPartDM::TPartDM()
    : tblPartsPARTNO(tblParts, "PARTNO", 12),
      tblPartsDESC(tblParts, "DESC", 25),
      tblPartsUNITPRICE(tblParts, "UNITPRICE"),
      tblPartsONHAND(tblParts, "ONHAND"),
      tblPartsREORDER(tblParts, "REORDER") {
  Connect(PartDbPath());
}

TPartDM::TPartDM(const std::string& path)
    : tblPartsPARTNO(tblParts, "PARTNO", 12),
      tblPartsDESC(tblParts, "DESC", 25),
      tblPartsUNITPRICE(tblParts, "UNITPRICE"),
      tblPartsONHAND(tblParts, "ONHAND"),
      tblPartsREORDER(tblParts, "REORDER") {
  Connect(path);
}

TPartDM::~TPartDM() {
  if (PartDM == this) PartDM = nullptr;
}

void TPartDM::Connect(const std::string& path) {
  dbParts.SetDatabaseName("PartDB");
  dbParts.SetDriverName("STANDARD");
  dbParts.SetParam("PATH", path);
  dbParts.Open();
  tblParts.SetDatabase(&dbParts);
  tblParts.SetTableName("Parts.dbf");
  tblParts.Open();
}

std::vector<TFieldDef> TPartDM::TableDefinition() {
  return {{"PARTNO", TFieldType::ftString, 12, 0},
          {"DESC", TFieldType::ftString, 25, 0},
          {"UNITPRICE", TFieldType::ftFloat, 19, 4},
          {"ONHAND", TFieldType::ftFloat, 11, 0},
          {"REORDER", TFieldType::ftFloat, 11, 0}};
}

bool TPartDM::FindPart(const std::string& partNumber) { return tblParts.Locate("PARTNO", partNumber); }

void TPartDM::CheckPartNumberFree(int exceptRow) {
  // The pending row's PARTNO reads back the number as the column stores it (cut to its width,
  // without trailing blanks), which is what every lookup compares; a second row holding it could
  // never be reached. Rows that already share a number (written by other programs) are left alone.
  const std::string stored = tblPartsPARTNO.AsString();
  int row = tblParts.FindRow("PARTNO", stored);
  if (row >= 0 && row == exceptRow) row = tblParts.FindRow("PARTNO", stored, row);
  if (row >= 0) throw Exception("Part number " + stored + " is already in use.");
}

OleVariant TPartDM::GetAll(const OleVariant& fields) {
  // The rows are collected first and the array is sized from the walk, so rows that another
  // process appends meanwhile can neither leave empty elements nor overrun the array.
  // The field array is read at the first row, so an empty table never looks at it.
  TPart part;
  std::vector<OleVariant> rows;
  std::optional<TFieldNumbers> numbers;
  {
    ControlsDisabled quiet(tblParts);
    tblParts.First();
    while (!tblParts.Eof()) {
      part.LoadFromDataSet(tblParts);
      if (!numbers) numbers = TFieldNumbers::From(fields);
      rows.push_back(part.GetValues(*numbers));
      tblParts.Next();
    }
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(rows.size()));
  if (!array) throw Exception("Out of memory");
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    SafeArrayDestroy(array);
    throw Exception("Out of memory");
  }
  // Each row's array moves into its slot (the slots start empty), so no row is copied twice.
  auto* slots = static_cast<VARIANT*>(data);
  for (size_t k = 0; k < rows.size(); ++k) slots[k] = rows[k].Detach();
  SafeArrayUnaccessData(array);
  VARIANT result;
  VariantInit(&result);
  result.vt = VT_ARRAY | VT_VARIANT;
  result.parray = array;
  return OleVariant::Attach(&result);
}

TPartDM::TRowWalk::TRowWalk(TPartDM& dm, const OleVariant& fields) : dm_(dm), fields_(fields) {
  dm_.tblParts.DisableControls();
  try {
    dm_.tblParts.First();
    count_ = dm_.tblParts.RowCount();
    // The first row is read now, so a field array that is no array fails here, as in GetAll.
    TPart first;
    firstRow_ = dm_.tblParts.CurrentRow();
    if (NextPart(&first)) first_ = std::move(first);
  } catch (...) {
    dm_.tblParts.EnableControls();
    throw;
  }
}

TPartDM::TRowWalk::~TRowWalk() { dm_.tblParts.EnableControls(); }

bool TPartDM::TRowWalk::Next(OleVariant* values) {
  TPart part;
  if (!NextPart(&part)) return false;
  *values = part.GetValues(*numbers_);
  return true;
}

bool TPartDM::TRowWalk::NextPart(TPart* part) {
  if (first_) {
    *part = std::move(*first_);
    first_.reset();
    return true;
  }
  if (dm_.tblParts.Eof()) return false;
  part->LoadFromDataSet(dm_.tblParts);
  if (!numbers_) numbers_ = TFieldNumbers::From(fields_);
  dm_.tblParts.Next();
  return true;
}

bool TPartDM::TRowWalk::NextRow(int* row) {
  if (first_) {
    first_.reset();
    *row = firstRow_;
    return true;
  }
  if (dm_.tblParts.Eof()) return false;
  *row = dm_.tblParts.CurrentRow();
  dm_.tblParts.Next();
  return true;
}

OleVariant TPartDM::GetPart(const std::string& partNumber, const OleVariant& fields) {
  if (!FindPart(partNumber)) return OleVariant();
  TPart part;
  part.LoadFromDataSet(tblParts);
  return part.GetValues(fields);
}

void TPartDM::AddPart(const OleVariant& fields, const OleVariant& values) {
  TPart part;
  part.LoadFromVariants(fields, values);
  // Rows another process appended since the last read take part in the check of the number.
  tblParts.Refresh();
  tblParts.Append();
  try {
    tblPartsPARTNO.SetAsString(part.PartNumber);
    CheckPartNumberFree(-1);
    tblPartsDESC.SetAsString(part.Description);
    tblPartsUNITPRICE.SetAsFloat(part.UnitPrice);
    tblPartsONHAND.SetAsInteger(part.OnHand);
    tblPartsREORDER.SetAsInteger(part.Reorder);
    tblParts.Post();
  } catch (...) {
    // No half-written row stays pending and the table is back in browse mode.
    tblParts.Cancel();
    throw;
  }
}

bool TPartDM::DeletePart(const std::string& partNumber) {
  if (!FindPart(partNumber)) return false;
  tblParts.Delete();
  return true;
}

bool TPartDM::ModifyPart(const std::string& partNumber, const OleVariant& fields, const OleVariant& values) {
  if (!FindPart(partNumber)) return false;
  tblParts.Edit();
  try {
    const std::string storedBefore = tblPartsPARTNO.AsString();
    const LONG low = fields.LowBound(1);
    const LONG high = fields.HighBound(1);
    for (LONG i = low; i <= high; ++i) {
      switch (fields.GetElement(i).AsInteger()) {
        case fnPartNumber:
          tblPartsPARTNO.SetAsString(TextOfVariant(values.GetElement(i)));
          break;
        case fnDescription:
          tblPartsDESC.SetAsString(TextOfVariant(values.GetElement(i)));
          break;
        case fnUnitPrice:
          tblPartsUNITPRICE.SetAsFloat(values.GetElement(i).AsDouble());
          break;
        case fnOnHand:
          tblPartsONHAND.SetAsInteger(values.GetElement(i).AsInteger());
          break;
        case fnReorder:
          tblPartsREORDER.SetAsInteger(values.GetElement(i).AsInteger());
          break;
        default:
          break;
      }
    }
    // Writing the number a row already has is no rename, whatever spelling reached the column.
    if (tblPartsPARTNO.AsString() != storedBefore) CheckPartNumberFree(tblParts.CurrentRow());
    tblParts.Post();
    return true;
  } catch (...) {
    // A change that was not made is reported as such; the row keeps all its former values.
    tblParts.Cancel();
    throw;
  }
}

int32_t TPartDM::UsePart(const std::string& partNumber, int32_t quantity) {
  if (!FindPart(partNumber)) throw Exception("Unknown part number " + partNumber + ".");
  auto tooMany = [&](int64_t onHand) {
    return Exception("You requested " + std::to_string(quantity) + " of part " + partNumber +
                     ".  That part currently has an onhand quantity of " + std::to_string(onHand) + ".");
  };
  if (quantity > tblPartsONHAND.AsInteger()) throw tooMany(tblPartsONHAND.AsInteger());
  tblParts.Edit();
  try {
    // Edit re-read the row under its lock; the stock is taken from there.
    const int64_t current = tblPartsONHAND.AsInteger();
    if (quantity > current) throw tooMany(current);
    const int64_t result = current - quantity;
    if (result < std::numeric_limits<int32_t>::min() || result > std::numeric_limits<int32_t>::max())
      throw Exception("The quantity on hand of part " + partNumber + " would leave the range of a 32-bit integer.");
    tblPartsONHAND.SetAsInteger(static_cast<int32_t>(result));
    tblParts.Post();
    return static_cast<int32_t>(result);
  } catch (...) {
    tblParts.Cancel();
    throw;
  }
}
