#include "clients/common/PartGridView.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/automation/bstr.h"

namespace {

// The number a field array element holds, compared as a number; an empty or null element names
// no field. Anything else that is no number raises "Invalid variant type conversion".
std::optional<double> FieldNumberOf(const OleVariant& element) {
  if (element.IsEmpty() || element.IsNull()) return std::nullopt;
  return element.AsDouble();
}

// The texts of one row as it is converted: by field number, and which of them the grid shows.
struct ConvertedTexts {
  std::array<std::string, fnReorder + 1> text;
  unsigned shown = 0;
};

// A one-dimensional array of variants, which can be read in place; null for anything else.
const SAFEARRAY* VariantVector(const VARIANT& value) {
  if (value.vt != (VT_ARRAY | VT_VARIANT) || !value.parray || value.parray->cDims != 1 || value.parray->vt != VT_VARIANT)
    return nullptr;
  return value.parray;
}

// TPartGridView::ValueText of a value read in place: a string is not copied first.
std::string TextOf(const VARIANT& value) {
  if (value.vt == VT_BSTR) return WideToAnsi(BstrView(value.bstrVal));
  return OleVariant(value).AsString();
}

// The texts of the numbers one thread has converted in a reload. A table repeats its numbers a
// great deal (quantities, reorder levels, prices), and a number's text depends only on the
// number while the reload runs, so each is converted once. Only four-byte integers and
// doubles, by their exact bits; bounded, so a table of distinct numbers costs a lookup each.
class NumberTexts {
 public:
  std::string TextOf(const VARIANT& value) {
    if (value.vt != VT_I4 && value.vt != VT_R8) return ::TextOf(value);
    uint64_t bits = 0;
    if (value.vt == VT_I4)
      bits = static_cast<uint32_t>(value.lVal);
    else
      std::memcpy(&bits, &value.dblVal, sizeof bits);
    auto& texts = value.vt == VT_I4 ? integers_ : reals_;
    if (auto it = texts.find(bits); it != texts.end()) return it->second;
    std::string text = ::TextOf(value);
    if (texts.size() < kMaxKept) texts.emplace(bits, text);
    return text;
  }

 private:
  static constexpr size_t kMaxKept = 1 << 14;
  std::unordered_map<uint64_t, std::string> integers_;
  std::unordered_map<uint64_t, std::string> reals_;
};

// Rows that are worth a thread of their own, and the most threads a reload uses.
constexpr size_t kRowsPerWorker = 4096;
constexpr size_t kMaxWorkers = 8;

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

  // Columns first: a change of columns moves every text the grid holds.
  StringGrid1.SetColCount(static_cast<int>(fieldHigh - fieldLow + 1));
  StringGrid1.SetRowCount(static_cast<int>(high - low + 1) + 1);
  // The grid tells its widget once, after the last row, instead of once per cell.
  struct Update {
    TStringGrid& grid;
    explicit Update(TStringGrid& g) : grid(g) { grid.BeginUpdate(); }
    ~Update() { grid.EndUpdate(); }
  } update(StringGrid1);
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
  // Making the texts is most of a reload's time with many rows, so the rows are shared out among
  // a few threads, each converting its own rows into its own slots while the reply stays as it
  // is. The grid is written afterwards, on this thread and in row order, so that a value without
  // a text form stops the reload exactly where it always did.
  const size_t count = static_cast<size_t>(high - low + 1);
  std::vector<TPartRecord> records(count);
  std::vector<ConvertedTexts> texts(count);
  struct Failure {
    size_t row;
    std::exception_ptr error;
  };
  const size_t workers =
      std::clamp<size_t>(count / kRowsPerWorker, 1, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers));
  std::vector<std::optional<Failure>> failures(workers);
  const SAFEARRAY* inPlace = VariantVector(rows.Raw());
  auto convert = [&](size_t first, size_t last, std::optional<Failure>& failure) {
    NumberTexts numbers;
    for (size_t r = first; r < last; ++r) {
      try {
        // The row is read in place when it is a plain array of variants; otherwise it is
        // copied out, with the errors of the copy.
        const SAFEARRAY* row = inPlace ? VariantVector(static_cast<const VARIANT*>(inPlace->pvData)[r]) : nullptr;
        const OleVariant copied = row ? OleVariant() : rows.GetElement(low + static_cast<LONG>(r));
        const LONG valueLow = row ? row->rgsabound[0].lLbound : copied.LowBound();
        const LONG valueHigh = row ? valueLow + static_cast<LONG>(row->rgsabound[0].cElements) - 1 : copied.HighBound();
        for (LONG v = valueLow; v <= valueHigh; ++v) {
          // An index outside the fields read raises the array's own error, as FillRow would.
          if (v < 0 || v > fnReorder) (void)readFields_.GetElement(v);
          OleVariant held;
          if (!row) held = copied.GetElement(v);
          const VARIANT& value = row ? static_cast<const VARIANT*>(row->pvData)[v - valueLow] : held.Raw();
          const auto f = static_cast<size_t>(v);
          std::string& text = texts[r].text[f];
          if (columnOf[f] >= 0) {
            text = numbers.TextOf(value);
            texts[r].shown |= 1u << f;
          } else {
            // A field the grid does not show has no text there; its number is what counts.
            try {
              text = numbers.TextOf(value);
            } catch (const Exception&) {
            }
          }
          records[r].Set(static_cast<int32_t>(v), value, text);
        }
      } catch (...) {
        failure = Failure{r, std::current_exception()};
        return;
      }
    }
  };
  {
    std::vector<std::thread> threads;
    const size_t share = (count + workers - 1) / workers;
    for (size_t w = 1; w < workers; ++w) {
      const size_t first = std::min(count, w * share), last = std::min(count, first + share);
      try {
        threads.emplace_back(convert, first, last, std::ref(failures[w]));
      } catch (const std::system_error&) {
        convert(first, last, failures[w]);  // no thread to be had: done here
      }
    }
    convert(0, std::min(count, share), failures[0]);
    for (std::thread& thread : threads) thread.join();
  }
  const Failure* failed = nullptr;
  for (const std::optional<Failure>& failure : failures)
    if (failure && (!failed || failure->row < failed->row)) failed = &*failure;

  int found = 0;
  {
    const size_t written = failed ? failed->row + 1 : count;
    for (size_t r = 0; r < written; ++r) {
      const int row = static_cast<int>(r) + 1;
      for (size_t f = 0; f < columnOf.size(); ++f)
        if (texts[r].shown & (1u << f)) StringGrid1.SetCells(columnOf[f], row, texts[r].text[f]);
      if (failed && r == failed->row) std::rethrow_exception(failed->error);
      if (!found && !selected.empty() && StringGrid1.Cells(0, row) == selected) found = row;
    }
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
