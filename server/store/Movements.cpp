/*
 * Changes parts through the store and keeps a journal of each change in Moves.dbf, one row for
 * each changed field. The changing methods read the part first, build rows with Stamp and hand
 * them to Commit, which writes the rows, runs the store's change and removes the rows again if it
 * throws. Rows written by one call share a unit number; Recover uses it at start to roll back a
 * unit that was cut short. History, Undo, Write and Remove all read the journal through
 * ScanNewestFirst, which shares the buffer block_ with UsePart.
 */
#include "server/store/Movements.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "contract/Vantoro_TLB.h"
#include "platform/automation/bstr.h"
#include "platform/automation/safe_array.h"
#include "platform/com/exception.h"
#include "platform/db/table.h"

TStockMovements* Movements = nullptr;

namespace {

// Field numbers run from 0 to 4 and index the name tables below, so the tables must keep the order
// of the fn constants.
constexpr int kFieldCount = 5;
// The parts table's column names, which are also the journal's FIELD values, and the contract's
// names of the fields, which refusals use.
constexpr std::array<const char*, kFieldCount> kColumns = {"PARTNO", "DESC", "UNITPRICE", "ONHAND", "REORDER"};
constexpr std::array<const char*, kFieldCount> kFieldNames = {"PartNumber", "Description", "UnitPrice", "OnHand",
                                                              "Reorder"};
// Widths of the two text fields, indexed by field number: 12 for the part number, 25 for the
// description.
constexpr std::array<int, 2> kTextWidths = {12, 25};

// Gives -1 for a name that is no parts column; a caller has to test for it before using the result
// as an index.
int FieldOfColumn(const std::string& column) {
  for (int f = 0; f < kFieldCount; ++f)
    if (column == kColumns[f]) return f;
  return -1;
}

// Text as the table will hold it: cut to the column's characters, trailing blanks dropped.
std::string Fit(const std::string& text, int width) {
  // end counts bytes and chars counts characters. Bytes of the form 10xxxxxx continue a UTF-8
  // character, so they are taken along without being counted: the first 3 characters of Crème take
  // 4 bytes, and no character is cut in half.
  size_t end = 0;
  for (int chars = 0; end < text.size() && chars < width; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  // Blanks go after the cut, because the cut can expose new ones: AB C at width 3 becomes AB
  // followed by a blank, and then AB.
  std::string fitted = text.substr(0, end);
  while (!fitted.empty() && (fitted.back() == ' ' || fitted.back() == '\0')) fitted.pop_back();
  return fitted;
}

// Prices are compared as text throughout, so they need one fixed form. to_chars ignores the locale
// and gives 2.5 as 2.5000.
std::string PriceText(double price) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, price, std::chars_format::fixed, 4);
  // A price with too many digits for the buffer gives an empty text.
  if (ec != std::errc()) return "";
  std::string text(buf, end);
  // A tiny negative such as -0.00001 rounds to minus zero; without this step it would count as
  // different from 0.
  if (text == "-0.0000") text = "0.0000";
  return text;
}

// The text form of a field, as it stands in OLDVALUE and NEWVALUE. Comparisons in Recover,
// ModifyPart, Undo and Import use it too, so two values are equal when their texts are.
std::string FieldText(const TPart& part, int field) {
  switch (field) {
    case fnPartNumber: return part.PartNumber;
    case fnDescription: return part.Description;
    case fnUnitPrice: return PriceText(part.UnitPrice);
    case fnOnHand: return std::to_string(part.OnHand);
    case fnReorder: return std::to_string(part.Reorder);
    default: return "";
  }
}

// Sets field of part from the journal's text of it.
void SetFieldText(TPart& part, int field, const std::string& text) {
  switch (field) {
    case fnPartNumber: part.PartNumber = text; break;
    case fnDescription: part.Description = text; break;
    case fnUnitPrice: {
      // The journal's numbers are locale-free; strtod would follow the process's locale.
      double price = 0;
      // from_chars leaves price untouched when it finds no number, so an empty text gives 0.
      std::from_chars(text.data(), text.data() + text.size(), price);
      part.UnitPrice = price;
      break;
    }
    case fnOnHand: part.OnHand = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); break;
    case fnReorder: part.Reorder = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); break;
    default: break;
  }
}

// Applied before a part is journaled or compared, so that the journal holds the text the table
// will hold and not the longer text that was sent.
void FitTexts(TPart& part) {
  part.PartNumber = Fit(part.PartNumber, kTextWidths[0]);
  part.Description = Fit(part.Description, kTextWidths[1]);
}

// The fields 0 to 4 in order, for calls that write a whole part.
OleVariant AllFieldNumbers() {
  OleVariant fields = OleVariant::CreateArray(0, kFieldCount - 1, VT_VARIANT);
  for (int32_t f = 0; f < kFieldCount; ++f) fields.PutElement(f, OleVariant(f));
  return fields;
}

OleVariant FieldList(const std::vector<int32_t>& numbers) {
  OleVariant fields = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
  for (size_t i = 0; i < numbers.size(); ++i) fields.PutElement(static_cast<LONG>(i), OleVariant(numbers[i]));
  return fields;
}

OleVariant Utf8Variant(const std::string& text) { return OleVariant(std::u16string_view(Utf8ToWide(text))); }

// The result has exactly 20 characters, the width of the TIME column.
std::string NowUtc() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The name of the effective user. Without an entry in the user database it falls back to USER and
// then to the plain number, so a name is always returned. The result is copied into a string
// because pw_name points into the local buffer.
std::string ProcessUser() {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return std::to_string(geteuid());
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back, since a name that is cut short need not be terminated; the zeroed
  // buffer then ends it.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace

// Gives callers the same cut that the journal uses, so a number they were sent can be compared
// with a stored one.
std::string StoredPartNumber(const std::string& partNumber) { return Fit(partNumber, kTextWidths[0]); }

// How a change was made outranks what it did: a DELETE row written by Undo shows as Undo. A kind
// not listed is shown as stored.
std::string TMovement::ShownKind() const {
  if (Via == "IMPORT") return "Import";
  if (Via == "UNDO") return "Undo";
  if (Kind == "ADD") return "Add";
  if (Kind == "DELETE") return "Delete";
  if (Kind == "MODIFY") return "Modify";
  if (Kind == "USE") return "Use";
  if (Kind == "RECEIVE") return "Receive";
  return Kind;
}

// The movements of one part inside a unit of work, as the states of the part before and after.
struct TStockMovements::Group {
  // Built by Recover. Before and After are keyed by field number and hold only the fields that the
  // unit touched.
  std::string Kind;
  std::string Number;       // before the change
  std::string AfterNumber;  // after it (a rename changes it)
  std::map<int, std::string> Before;
  std::map<int, std::string> After;
};

// The widths follow from the contents: the number columns have room for the 11 characters of
// -2147483648, PARTNO matches the 12 of the parts table, and the value columns take the 25 of a
// description.
std::vector<TFieldDef> TStockMovements::JournalDefinition() {
  return {{"ID", TFieldType::ftFloat, 11, 0},       {"UNIT", TFieldType::ftFloat, 11, 0},
          {"TIME", TFieldType::ftString, 20, 0},    {"USER", TFieldType::ftString, 32, 0},
          {"MACHINE", TFieldType::ftString, 64, 0}, {"PARTNO", TFieldType::ftString, 12, 0},
          {"KIND", TFieldType::ftString, 8, 0},     {"FIELD", TFieldType::ftString, 10, 0},
          {"OLDVALUE", TFieldType::ftString, 40, 0}, {"NEWVALUE", TFieldType::ftString, 40, 0},
          {"VIA", TFieldType::ftString, 8, 0},      {"UNDOES", TFieldType::ftFloat, 11, 0}};
}

TStockMovements::TStockMovements(TPartDM& store, bool repair)
    : store_(store), user_(ProcessUser()), machine_(HostName()) {
  std::string path;
  {
    // creator lives only in this block, to work out the path and make the file if there is none;
    // tblMoves opens it afterwards.
    TTable creator;
    creator.SetDatabase(&store_.dbParts);
    creator.SetTableName("Moves.dbf");
    path = creator.FilePath();
    if (!std::filesystem::exists(path)) {
      try {
        creator.CreateTable(JournalDefinition());
      } catch (const std::exception&) {
        // Another process made it meanwhile; opening it below says whether it is usable.
        if (!std::filesystem::exists(path)) throw;
      }
    }
  }
  tblMoves.Open(path);
  // The positions are looked up once by name and used for every record. They are assigned in
  // order, so the names must follow the order of the members of columns_.
  columns_ = {tblMoves.ColumnIndex("ID"),       tblMoves.ColumnIndex("UNIT"),     tblMoves.ColumnIndex("TIME"),
              tblMoves.ColumnIndex("USER"),     tblMoves.ColumnIndex("MACHINE"),  tblMoves.ColumnIndex("PARTNO"),
              tblMoves.ColumnIndex("KIND"),     tblMoves.ColumnIndex("FIELD"),    tblMoves.ColumnIndex("OLDVALUE"),
              tblMoves.ColumnIndex("NEWVALUE"), tblMoves.ColumnIndex("VIA"),      tblMoves.ColumnIndex("UNDOES")};
  // Last, because Recover needs the open journal and the columns.
  if (repair) Recover();
}

void TStockMovements::SetCaller(std::string user, std::string machine) {
  user_ = std::move(user);
  machine_ = std::move(machine);
}

// Moves the present caller into the scope object and puts the new one in its place. The destructor
// moves it back, also when an exception passes, so scopes can be nested. The journal must outlive
// the scope.
TStockMovements::TCallerScope::TCallerScope(TStockMovements* journal, std::string user, std::string machine)
    : journal_(journal), user_(std::move(journal->callUser_)), machine_(std::move(journal->callMachine_)) {
  journal_->callUser_ = std::move(user);
  // Without a user the machine is dropped too, so a movement never pairs the process's user with a
  // caller's machine.
  journal_->callMachine_ = journal_->callUser_.empty() ? std::string() : std::move(machine);
}

TStockMovements::TCallerScope::~TCallerScope() {
  journal_->callUser_ = std::move(user_);
  journal_->callMachine_ = std::move(machine_);
}

// The movement is complete in itself and no longer needs the record, whose bytes lie in block_ and
// are overwritten by the next read.
TMovement TStockMovements::Decode(std::span<const uint8_t> record) const {
  TMovement m;
  m.Id = tblMoves.Integer(record, columns_.id);
  m.Unit = tblMoves.Integer(record, columns_.unit);
  m.Time = tblMoves.Text(record, columns_.time);
  m.User = tblMoves.Text(record, columns_.user);
  m.Machine = tblMoves.Text(record, columns_.machine);
  m.PartNumber = tblMoves.Text(record, columns_.partNumber);
  m.Kind = tblMoves.Text(record, columns_.kind);
  m.Field = tblMoves.Text(record, columns_.field);
  m.OldValue = tblMoves.Text(record, columns_.oldValue);
  m.NewValue = tblMoves.Text(record, columns_.newValue);
  m.Via = tblMoves.Text(record, columns_.via);
  m.Undoes = tblMoves.Integer(record, columns_.undoes);
  return m;
}

// Calls visit with each live movement and its record index, from the last to the first, until
// visit returns false. Visitors must not read into block_, as the rest of the current block is
// still in it.
template <class Visit>
void TStockMovements::ScanNewestFirst(Visit&& visit) {
  // A block of a few hundred records (some 70 KB) keeps the reads few and the memory small.
  constexpr uint32_t kBlockRecords = 256;
  const size_t length = tblMoves.RecordLength();
  // Movements appended while the scan runs are newer than it; they are not visited.
  uint32_t end = tblMoves.RecordCount();
  // With 600 records the blocks start at 344, 88 and 0. The guard is 600 / 256 + 2 = 4 here, one
  // more than needed, and bounds the loop.
  for (uint32_t guard = end / kBlockRecords + 2; end > 0 && guard > 0; --guard) {
    const uint32_t first = end > kBlockRecords ? end - kBlockRecords : 0;
    const uint32_t read = tblMoves.Read(first, end - first, block_);
    for (uint32_t k = read; k-- > 0;) {
      std::span<const uint8_t> record(block_.data() + k * length, length);
      // Rows that Remove marked are passed over, so a unit taken out no longer counts as the last
      // one.
      if (!TAppendTable::Live(record)) continue;
      if (!visit(Decode(record), first + k)) return;
    }
    end = first;
  }
}

// Fills in who and what; Id, Unit and Time stay open until Write. User and machine come from the
// same source: when a caller is set, its machine is used even if it is empty.
TMovement TStockMovements::Stamp(std::string partNumber, std::string kind, std::string field, std::string oldValue,
                                 std::string newValue) const {
  TMovement m;
  m.User = callUser_.empty() ? user_ : callUser_;
  m.Machine = callUser_.empty() ? machine_ : callMachine_;
  m.PartNumber = std::move(partNumber);
  m.Kind = std::move(kind);
  m.Field = std::move(field);
  m.OldValue = std::move(oldValue);
  m.NewValue = std::move(newValue);
  return m;
}

void TStockMovements::Write(std::vector<TMovement>& rows) {
  // Rows are appended in order, so the last row holds the highest number and unit.
  int32_t id = 0, unit = 0;
  // The visitor stops at the first live row. In an empty journal it is not called, both stay 0,
  // and the first change gets id 1 and unit 1.
  ScanNewestFirst([&](const TMovement& last, uint32_t) {
    id = last.Id;
    unit = last.Unit;
    return false;
  });
  ++unit;
  // Taken once, so the movements of one unit carry the same time.
  const std::string time = NowUtc();
  for (TMovement& m : rows) {
    m.Id = ++id;
    m.Unit = unit;
    m.Time = time;
    try {
      std::vector<uint8_t> record = tblMoves.BlankRecord();
      tblMoves.SetInteger(record, columns_.id, m.Id);
      tblMoves.SetInteger(record, columns_.unit, m.Unit);
      tblMoves.SetText(record, columns_.time, m.Time);
      tblMoves.SetText(record, columns_.user, m.User);
      tblMoves.SetText(record, columns_.machine, m.Machine);
      tblMoves.SetText(record, columns_.partNumber, m.PartNumber);
      tblMoves.SetText(record, columns_.kind, m.Kind);
      tblMoves.SetText(record, columns_.field, m.Field);
      tblMoves.SetText(record, columns_.oldValue, m.OldValue);
      tblMoves.SetText(record, columns_.newValue, m.NewValue);
      tblMoves.SetText(record, columns_.via, m.Via);
      if (m.Undoes != 0) tblMoves.SetInteger(record, columns_.undoes, m.Undoes);
      // UsePart needs this position to correct its movement after the change.
      lastAppended_ = tblMoves.Append(record);
    } catch (...) {
      // Rows are appended one by one, so some may already stand in the file when one fails. They
      // are taken out, and the part is left alone because Commit never reaches the change.
      Remove(unit);
      throw;
    }
  }
}

void TStockMovements::Remove(int32_t unit) {
  // The unit's movements are the last ones; they go newest first.
  std::vector<uint32_t> doomed;
  ScanNewestFirst([&](const TMovement& m, uint32_t index) {
    // The first row of another unit ends the scan, so nothing is removed if the last live unit is
    // a different one.
    if (m.Unit != unit) return false;
    doomed.push_back(index);
    return true;
  });
  // Marked only after the scan, so the records do not change while they are being read.
  for (uint32_t index : doomed) tblMoves.MarkDeleted(index);
}

// Runs apply with the movements already in the journal. An exception from apply goes on to the
// caller after the unit has been removed, so apply must itself undo what it changed before it
// throws, as Import does.
template <class Apply>
void TStockMovements::Commit(std::vector<TMovement>& rows, Apply&& apply) {
  // A change that alters no field still goes to the store, but leaves no unit behind. The return
  // also protects the front() below.
  if (rows.empty()) {
    apply();
    return;
  }
  // The movements are durable before the part changes, so a change can never be missing from
  // the journal; one whose change did not happen is taken out again (here, or by Recover).
  Write(rows);
  try {
    apply();
  } catch (...) {
    Remove(rows.front().Unit);
    throw;
  }
}

// Compares the last unit with the parts table. If a part is still in its former state, the unit
// was interrupted: parts already changed are put back and the movements are removed. Suppose an
// import changes A and B and stops after A: A is done, B is missing, so A gets its old values
// back.
void TStockMovements::Recover() {
  // Only the last unit of work can be incomplete: its movements are all that is read.
  std::vector<TMovement> last;
  ScanNewestFirst([&](const TMovement& m, uint32_t) {
    if (!last.empty() && m.Unit != last.front().Unit) return false;
    last.push_back(m);
    return true;
  });
  if (last.empty()) return;
  // The scan delivers the newest first; the groups are built in the order the changes were made.
  std::reverse(last.begin(), last.end());
  const int32_t unit = last.front().Unit;
  std::vector<Group> groups;
  for (const TMovement& m : last) {
    const int field = FieldOfColumn(m.Field);
    if (field < 0) continue;
    // The movements of one part stand together and carry its number from before the change, so a
    // new number starts a new group.
    if (groups.empty() || groups.back().Number != m.PartNumber) {
      groups.push_back(Group{m.Kind, m.PartNumber, m.PartNumber, {}, {}});
    }
    Group& g = groups.back();
    g.Before[field] = m.OldValue;
    g.After[field] = m.NewValue;
    // After a rename the part has to be looked for under the new number. A deletion has an empty
    // new value, so its number is kept.
    if (field == fnPartNumber && m.Kind != "DELETE") g.AfterNumber = m.NewValue;
  }
  // True when the part exists and the named fields have these texts. Fields the unit did not touch
  // may have any value. Both this and exists move the cursor of tblParts.
  auto matches = [&](const std::string& number, const std::map<int, std::string>& values) {
    if (!store_.tblParts.Locate("PARTNO", number)) return false;
    TPart part;
    part.LoadFromDataSet(store_.tblParts);
    for (const auto& [field, text] : values)
      if (FieldText(part, field) != text) return false;
    return true;
  };
  auto exists = [&](const std::string& number) { return store_.tblParts.Locate("PARTNO", number); };
  // The pointers stay valid because groups does not grow any more.
  std::vector<const Group*> applied;
  bool anyMissing = false;
  for (const Group& g : groups) {
    bool done = false, missing = false;
    if (g.Kind == "ADD") {
      done = matches(g.AfterNumber, g.After);
      missing = !exists(g.AfterNumber);
    } else if (g.Kind == "DELETE") {
      // For a deletion the tests are turned round: gone means done, and present with the old
      // values means it never happened.
      done = !exists(g.Number);
      missing = matches(g.Number, g.Before);
    } else {
      done = matches(g.AfterNumber, g.After);
      // Tested only when not done, so one part cannot count as both.
      missing = !done && matches(g.Number, g.Before);
    }
    if (done) applied.push_back(&g);
    if (missing) anyMissing = true;
  }
  // Complete: nothing to do. A part another program changed since is neither state; its last
  // movement stays, as that program wrote no movement.
  if (!anyMissing) return;
  // Incomplete: what the unit already changed gets its former values back, then its movements go.
  for (const Group* g : applied) {
    if (g->Kind == "ADD") {
      store_.DeletePart(g->AfterNumber);
    } else {
      TPart before;
      std::vector<int32_t> fields;
      for (const auto& [field, text] : g->Before) {
        SetFieldText(before, field, text);
        fields.push_back(field);
      }
      if (g->Kind == "DELETE") {
        // A deletion journals all five fields, so the whole part can be added again.
        store_.AddPart(AllFieldNumbers(), before.GetValues(AllFieldNumbers()));
      } else {
        // The part is found under its present number; if it was renamed, PARTNO is among the
        // fields and gets the old number back.
        store_.ModifyPart(g->AfterNumber, FieldList(fields), before.GetValues(FieldList(fields)));
      }
    }
  }
  // The movements go last. If the process stops during the repair they are still there, and the
  // next start can go on from them.
  Remove(unit);
  rolledBack_ = 1;
}

void TStockMovements::AddPart(const OleVariant& fields, const OleVariant& values) {
  TPart part;
  // Converting comes first: a value that does not convert raises here, before anything is in the
  // journal.
  part.LoadFromVariants(fields, values);
  FitTexts(part);
  std::vector<TMovement> rows;
  // All five fields are journaled, also those not sent, so Undo and Recover can work with the
  // complete part.
  for (int f = 0; f < kFieldCount; ++f) rows.push_back(Stamp(part.PartNumber, "ADD", kColumns[f], "", FieldText(part, f)));
  Commit(rows, [&] { store_.AddPart(fields, values); });
}

bool TStockMovements::DeletePart(const std::string& partNumber) {
  // An unknown part gives false and no movement.
  if (!store_.tblParts.Locate("PARTNO", partNumber)) return false;
  TPart part;
  // Read before the change, since the old values are needed to undo the deletion and are gone
  // afterwards.
  part.LoadFromDataSet(store_.tblParts);
  std::vector<TMovement> rows;
  for (int f = 0; f < kFieldCount; ++f) rows.push_back(Stamp(part.PartNumber, "DELETE", kColumns[f], FieldText(part, f), ""));
  bool deleted = false;
  Commit(rows, [&] { deleted = store_.DeletePart(partNumber); });
  return deleted;
}

bool TStockMovements::ModifyPart(const std::string& partNumber, const OleVariant& fields, const OleVariant& values) {
  if (!store_.tblParts.Locate("PARTNO", partNumber)) return false;
  TPart before;
  before.LoadFromDataSet(store_.tblParts);
  // Starting from a copy leaves the fields that were not sent equal on both sides, so they yield
  // no movement.
  TPart after = before;
  after.LoadFromVariants(fields, values);
  FitTexts(after);
  std::vector<TMovement> rows;
  for (int f = 0; f < kFieldCount; ++f) {
    const std::string was = FieldText(before, f), now = FieldText(after, f);
    // Compared as text: a price going from 2.5 to 2.50001 is 2.5000 on both sides and is not
    // journaled. The movement carries the old number, also when the change is a rename.
    if (was != now) rows.push_back(Stamp(before.PartNumber, "MODIFY", kColumns[f], was, now));
  }
  bool modified = false;
  Commit(rows, [&] { modified = store_.ModifyPart(partNumber, fields, values); });
  return modified;
}

// Takes quantity from the stock and returns what is left; a negative quantity adds to it and is
// journaled as RECEIVE. The expected result is written first and corrected if the store reports
// another.
int32_t TStockMovements::UsePart(const std::string& partNumber, int32_t quantity) {
  if (quantity == 0 || !store_.tblParts.Locate("PARTNO", partNumber)) return store_.UsePart(partNumber, quantity);
  // 64 bits, so that the subtraction cannot overflow before the range is checked.
  const int64_t current = store_.tblPartsONHAND.AsInteger();
  const int64_t expected = current - quantity;
  // The store's own refusals (too many, out of range) come from the store, unjournaled.
  if (quantity > current || expected < std::numeric_limits<int32_t>::min() ||
      expected > std::numeric_limits<int32_t>::max())
    return store_.UsePart(partNumber, quantity);
  std::vector<TMovement> rows{Stamp(store_.tblPartsPARTNO.AsString(), quantity > 0 ? "USE" : "RECEIVE", "ONHAND",
                                    std::to_string(current), std::to_string(expected))};
  int32_t result = 0;
  Commit(rows, [&] { result = store_.UsePart(partNumber, quantity); });
  // Say 10 were on hand and 4 are used, so the movement says 10 to 6. If 3 more went in between,
  // the store returns 3 and the movement becomes 7 to 3. The change has one row, so lastAppended_
  // is that row.
  if (result != expected) {
    // Another program changed the stock between the read and the row's lock: the movement says
    // what really happened.
    tblMoves.Read(lastAppended_, 1, block_);
    std::vector<uint8_t> record(block_.begin(), block_.end());
    tblMoves.SetText(record, columns_.oldValue, std::to_string(int64_t{result} + quantity));
    tblMoves.SetText(record, columns_.newValue, std::to_string(result));
    tblMoves.Rewrite(lastAppended_, record);
  }
  return result;
}

// Accepts only quantities above 0, which also makes the negation below free of overflow, and
// refuses an unknown part before UsePart is called.
int32_t TStockMovements::ReceivePart(const std::string& partNumber, int32_t quantity) {
  if (quantity <= 0)
    throw Exception("Cannot receive " + std::to_string(quantity) + " of part " + partNumber +
                    ": the quantity received must be greater than 0.");
  if (!store_.tblParts.Locate("PARTNO", partNumber)) throw Exception("Unknown part number " + partNumber + ".");
  return UsePart(partNumber, -quantity);
}

// Newest first. An empty part number selects all parts, and a maxCount of 0 or less sets no limit.
std::vector<TMovement> TStockMovements::History(const std::string& partNumber, int maxCount) {
  std::vector<TMovement> found;
  ScanNewestFirst([&](const TMovement& m, uint32_t) {
    if (maxCount > 0 && static_cast<int>(found.size()) >= maxCount) return false;
    // A rename is stored under the old number, so it is found under the new one only through its
    // new value.
    const bool renamedTo = m.Field == "PARTNO" && m.NewValue == partNumber;
    if (partNumber.empty() || m.PartNumber == partNumber || renamedTo) found.push_back(m);
    return true;
  });
  return found;
}

OleVariant TStockMovements::HistoryRows(const std::string& partNumber, int maxCount) {
  std::vector<TMovement> found = History(partNumber, maxCount);
  // A vector of 0 elements is a valid array, so a part without movements gives an empty array
  // rather than an error.
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(found.size()));
  if (!array) throw Exception("Out of memory");
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_ARRAY | VT_VARIANT;
  raw.parray = array;
  OleVariant result = OleVariant::Attach(&raw);
  for (size_t k = 0; k < found.size(); ++k) {
    const TMovement& m = found[k];
    // Eight values for each movement, by position; the id stands last, and Undo takes it to name
    // the movement.
    OleVariant row = OleVariant::CreateArray(0, 7, VT_VARIANT);
    row.PutElement(0, Utf8Variant(m.Time));
    row.PutElement(1, Utf8Variant(m.User));
    row.PutElement(2, Utf8Variant(m.Machine));
    row.PutElement(3, Utf8Variant(m.ShownKind()));
    row.PutElement(4, Utf8Variant(m.Field));
    row.PutElement(5, Utf8Variant(m.OldValue));
    row.PutElement(6, Utf8Variant(m.NewValue));
    row.PutElement(7, OleVariant(m.Id));
    result.PutElement(static_cast<LONG>(k), row);
  }
  return result;
}

// Reverses one movement by a new, journaled change and returns what changed. The movement is
// refused if it was undone before or if the part no longer allows it. The new rows name it in
// Undoes, so an undo is itself a movement that can be undone.
TPartChange TStockMovements::Undo(int32_t id) {
  // Newest first up to the movement and the rest of its unit: whatever undid it is newer.
  std::optional<TMovement> found;
  std::vector<TMovement> unitRows;  // the movements of the unit being read
  std::set<int32_t> undone;         // the movements that newer ones undid
  ScanNewestFirst([&](const TMovement& m, uint32_t) {
    if (!unitRows.empty() && unitRows.back().Unit != m.Unit) {
      // The unit with the movement has been read to its end, so unitRows holds all of it and the
      // scan can stop.
      if (found) return false;
      unitRows.clear();
    }
    unitRows.push_back(m);
    if (m.Undoes != 0) undone.insert(m.Undoes);
    if (!found && m.Id == id) found = m;
    return true;
  });
  if (!found) throw Exception("There is no movement " + std::to_string(id) + ".");
  const TMovement* target = &*found;
  // An addition or deletion is one movement per field; undoing any of them undoes the part's.
  std::set<int32_t> ids{id};
  TPart whole;
  if (target->Kind == "ADD" || target->Kind == "DELETE") {
    for (auto it = unitRows.rbegin(); it != unitRows.rend(); ++it)
      if (it->Unit == target->Unit && it->PartNumber == target->PartNumber && it->Kind == target->Kind) {
        ids.insert(it->Id);
        // Collects the part from its five movements: the added values for an ADD, the values
        // before it went for a DELETE.
        SetFieldText(whole, FieldOfColumn(it->Field), it->Kind == "ADD" ? it->NewValue : it->OldValue);
      }
  }
  // An earlier undo names only one id, which may be that of another field of the same part, so all
  // ids of the part are looked up.
  for (int32_t taken : ids)
    if (undone.count(taken)) throw Exception("Movement " + std::to_string(id) + " has already been undone.");
  const std::string refused = "Movement " + std::to_string(id) + " cannot be undone: ";

  TPartChange change;
  const int field = FieldOfColumn(target->Field);
  auto stamp = [&](std::string number, std::string kind, int f, std::string was, std::string now) {
    TMovement m = Stamp(std::move(number), std::move(kind), kColumns[f], std::move(was), std::move(now));
    m.Via = "UNDO";
    m.Undoes = id;
    return m;
  };
  std::vector<TMovement> rows;
  if (target->Kind == "USE" || target->Kind == "RECEIVE") {
    if (!store_.tblParts.Locate("PARTNO", target->PartNumber))
      throw Exception(refused + "part " + target->PartNumber + " no longer exists.");
    // The difference is applied instead of the old value, so later changes of the stock are kept.
    // Using 4 made 10 into 6, a delta of -4; with 5 on hand now the undo gives 9.
    const int64_t delta = std::strtoll(target->NewValue.c_str(), nullptr, 10) -
                          std::strtoll(target->OldValue.c_str(), nullptr, 10);
    const int64_t current = store_.tblPartsONHAND.AsInteger();
    // Receiving 5 cannot be taken back when only 4 are left.
    if (current - delta < 0)
      throw Exception(refused + "part " + target->PartNumber + " has " + std::to_string(current) +
                      " on hand, fewer than the " + std::to_string(delta) + " it received.");
    const int64_t now = current - delta;
    if (now > std::numeric_limits<int32_t>::max())
      throw Exception(refused + "the quantity on hand of part " + target->PartNumber +
                      " would leave the range of a 32-bit integer.");
    rows.push_back(stamp(target->PartNumber, delta > 0 ? "USE" : "RECEIVE", fnOnHand, std::to_string(current),
                         std::to_string(now)));
    // UsePart subtracts its argument, so a negative delta puts pieces back. After carries only
    // OnHand here, the one field that Fields names.
    Commit(rows, [&] { change.After.OnHand = store_.UsePart(target->PartNumber, static_cast<int32_t>(delta)); });
    change.What = TPartChange::Kind::kModified;
    change.PartNumber = target->PartNumber;
    change.Fields = {fnOnHand};
  } else if (target->Kind == "MODIFY" && field >= 0) {
    // After a rename the part stands in the table under the new number.
    const std::string number = field == fnPartNumber ? target->NewValue : target->PartNumber;
    if (!store_.tblParts.Locate("PARTNO", number))
      throw Exception(refused + "part " + number + " no longer exists.");
    TPart current;
    current.LoadFromDataSet(store_.tblParts);
    // Only a value that is still the one the movement wrote is replaced; otherwise a later change
    // would be lost.
    if (FieldText(current, field) != target->NewValue)
      throw Exception(refused + "the " + kFieldNames[field] + " of part " + number + " has changed since.");
    TPart after = current;
    SetFieldText(after, field, target->OldValue);
    rows.push_back(stamp(number, "MODIFY", field, target->NewValue, target->OldValue));
    Commit(rows, [&] { store_.ModifyPart(number, FieldList({field}), after.GetValues(FieldList({field}))); });
    change.What = TPartChange::Kind::kModified;
    change.PartNumber = number;
    change.After = after;
    change.Fields = {field};
  } else if (target->Kind == "ADD") {
    if (!store_.tblParts.Locate("PARTNO", whole.PartNumber))
      throw Exception(refused + "part " + whole.PartNumber + " no longer exists.");
    TPart current;
    current.LoadFromDataSet(store_.tblParts);
    // The values of now are journaled, not those of the addition, so undoing this deletion brings
    // back the part as it was last.
    for (int f = 0; f < kFieldCount; ++f) rows.push_back(stamp(current.PartNumber, "DELETE", f, FieldText(current, f), ""));
    Commit(rows, [&] { store_.DeletePart(whole.PartNumber); });
    change.What = TPartChange::Kind::kDeleted;
    change.PartNumber = whole.PartNumber;
  } else if (target->Kind == "DELETE") {
    // The number may have been given to another part in the meantime, and adding it again would
    // make a duplicate.
    if (store_.tblParts.Locate("PARTNO", whole.PartNumber))
      throw Exception(refused + "part number " + whole.PartNumber + " is in use again.");
    for (int f = 0; f < kFieldCount; ++f) rows.push_back(stamp(whole.PartNumber, "ADD", f, "", FieldText(whole, f)));
    Commit(rows, [&] { store_.AddPart(AllFieldNumbers(), whole.GetValues(AllFieldNumbers())); });
    change.What = TPartChange::Kind::kAdded;
    change.PartNumber = whole.PartNumber;
    change.After = whole;
  } else {
    throw Exception(refused + "its kind " + target->Kind + " is unknown.");
  }
  return change;
}

// Adds or changes many parts as one unit. All rows are checked and planned before the first write,
// so a bad row is refused with nothing changed; rows are matched to parts by part number, so an
// import does not rename.
std::vector<TPartChange> TStockMovements::Import(const OleVariant& fields, const OleVariant& rows) {
  const TFieldNumbers numbers = TFieldNumbers::From(fields);
  // The size stands for not found, as no index can reach it.
  size_t numberAt = numbers.numbers.size();
  for (size_t i = 0; i < numbers.numbers.size(); ++i)
    if (numbers.numbers[i] == fnPartNumber) numberAt = i;
  if (numberAt == numbers.numbers.size()) throw Exception("The fields of the import name no PartNumber.");

  struct Planned {
    LONG row;
    bool added;
    TPart before;
    TPart after;
    std::vector<int32_t> changed;
  };
  std::vector<Planned> plan;
  std::map<std::string, LONG> seen;
  const LONG low = rows.LowBound(1), high = rows.HighBound(1);
  for (LONG r = low; r <= high; ++r) {
    const std::string where = "Row " + std::to_string(r);
    OleVariant row = rows.GetElement(r);
    if (!row.IsArray()) throw Exception(where + ": the row is no array of values.");
    // Adds row and field to an error. It uses the field number as an index for the name, so it may
    // be called only for the fields 0 to 4.
    auto value = [&](size_t i) {
      try {
        return row.GetElement(numbers.low + static_cast<LONG>(i));
      } catch (const std::exception& e) {
        throw Exception(where + ", field " + kFieldNames[numbers.numbers[i]] + ": " + e.what());
      }
    };
    // Cut before the comparison, so that P1 and P1 with a trailing blank count as the same number
    // within the import.
    const std::string number = Fit(TextOfVariant(value(numberAt)), kTextWidths[0]);
    if (auto it = seen.find(number); it != seen.end())
      throw Exception(where + ", field PartNumber: part number " + number + " is also in row " +
                      std::to_string(it->second) + ".");
    seen.emplace(number, r);
    Planned p{r, !store_.tblParts.Locate("PARTNO", number), {}, {}, {}};
    if (!p.added) p.before.LoadFromDataSet(store_.tblParts);
    // Fields the import does not name keep their stored values; for a new part they keep the
    // defaults of an empty TPart.
    p.after = p.before;
    for (size_t i = 0; i < numbers.numbers.size(); ++i) {
      const int32_t f = numbers.numbers[i];
      if (f < 0 || f >= kFieldCount) continue;
      OleVariant v = value(i);
      try {
        TPart one;
        OleVariant single = OleVariant::CreateArray(0, 0, VT_VARIANT);
        single.PutElement(0, v);
        // One field at a time, so a value that does not convert can be reported with its field
        // name.
        one.LoadFromVariants(FieldList({f}), single);
        SetFieldText(p.after, f, FieldText(one, f));
        // The text has four decimals; this keeps the price as it was sent for the store.
        if (f == fnUnitPrice) p.after.UnitPrice = one.UnitPrice;
      } catch (const std::exception& e) {
        throw Exception(where + ", field " + kFieldNames[f] + ": " + e.what());
      }
    }
    FitTexts(p.after);
    p.after.PartNumber = number;
    for (int f = 0; f < kFieldCount; ++f)
      if (p.added || FieldText(p.before, f) != FieldText(p.after, f)) p.changed.push_back(f);
    // A row equal to the stored part is left out, so it gives no movement, no write and no entry
    // in the result.
    if (!p.changed.empty()) plan.push_back(std::move(p));
  }

  std::vector<TMovement> journal;
  for (const Planned& p : plan)
    for (int32_t f : p.changed) {
      TMovement m = p.added ? Stamp(p.after.PartNumber, "ADD", kColumns[f], "", FieldText(p.after, f))
                            : Stamp(p.before.PartNumber, "MODIFY", kColumns[f], FieldText(p.before, f),
                                    FieldText(p.after, f));
      m.Via = "IMPORT";
      journal.push_back(std::move(m));
    }
  Commit(journal, [&] {
    // Counts the rows completed. After an exception it is the index of the row that failed, used
    // for the message, and the rows below it are the ones to put back.
    size_t done = 0;
    try {
      for (; done < plan.size(); ++done) {
        const Planned& p = plan[done];
        if (p.added)
          store_.AddPart(AllFieldNumbers(), p.after.GetValues(AllFieldNumbers()));
        else
          store_.ModifyPart(p.before.PartNumber, FieldList(p.changed), p.after.GetValues(FieldList(p.changed)));
      }
    } catch (const std::exception& e) {
      // All or nothing: the rows changed so far get their former values back.
      for (size_t k = done; k-- > 0;) {
        // Taken from the last back to the first: an added part is deleted, a changed one gets back
        // the fields that had changed.
        const Planned& p = plan[k];
        if (p.added)
          store_.DeletePart(p.after.PartNumber);
        else
          store_.ModifyPart(p.after.PartNumber, FieldList(p.changed), p.before.GetValues(FieldList(p.changed)));
      }
      // Thrown on to Commit, which then removes the movements of the whole import.
      throw Exception("Row " + std::to_string(plan[done].row) + ": " + e.what());
    }
  });
  std::vector<TPartChange> changes;
  for (const Planned& p : plan)
    changes.push_back(TPartChange{p.added ? TPartChange::Kind::kAdded : TPartChange::Kind::kModified,
                                  p.before.PartNumber.empty() ? p.after.PartNumber : p.before.PartNumber, p.after,
                                  p.changed});
  return changes;
}
