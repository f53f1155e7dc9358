/*
 * Reads and writes dBASE records through caller-owned byte buffers, so the object itself holds
 * just the open file, its text codec and the lock timeout. A caller opens the table, looks up
 * column indexes by name, fills a blank record field by field and appends it, or reads a block and
 * decodes fields from it. Field access needs an open table too, because column offsets and the
 * encoding come from the file. Failed file operations pass through CheckDb, which turns them into
 * exceptions.
 */
#include "platform/db/append_table.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/db/code_page.h"
#include "platform/db/database_error.h"
#include "platform/db/table.h"

namespace {

constexpr const char* kClosedMessage = "Cannot perform this operation on a closed dataset";

// Folds ASCII letters only, whatever the locale; other bytes must match exactly. The size test
// comes first because std::equal reads as many characters from b as a has.
bool SameName(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// At most 15 significant digits without trailing zeros, so 12.50 gives "12.5" and binary noise
// stays hidden: 0.1 + 0.2 gives "0.3". Large values switch to an exponent, 1e15 being "1e+15".
std::string Shortest(double value) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return ec == std::errc() ? std::string(buf, ptr) : std::string("?");
}

}  // namespace

TAppendTable::TAppendTable() = default;
TAppendTable::~TAppendTable() = default;

void TAppendTable::Open(const std::string& path, bool readOnly) {
  // Opening an open table does nothing, even with another path; call Close first.
  if (file_) return;
  auto file = CheckDb(dbf::DbfFile::Open(path, lockTimeout_, readOnly));
  file->setKeepsRows(false);
  auto codec = TextCodec::Create(TableCodePage(path, file->header().fixed.languageDriver));
  if (!codec) throw EDatabaseError("Cannot open table '" + path + "': " + codec.error().message);
  // As TTable does: the operator learns from standard error that the table needed care.
  if (const auto& recount = file->recount())
    std::fprintf(stderr, "Table '%s': the header counted %u records, the file holds %u complete ones; it now counts %u\n",
                 path.c_str(), recount->counted, recount->complete, recount->complete);
  // The members are set only once both file and codec are ready, so a failure in either leaves the
  // table closed.
  file_ = std::move(file);
  codec_ = std::make_unique<TextCodec>(std::move(codec).value());
}

void TAppendTable::Close() {
  file_.reset();
  codec_.reset();
}

void TAppendTable::CheckActive() const {
  if (!file_) throw EDatabaseError(kClosedMessage);
}

const std::string& TAppendTable::FilePath() const {
  CheckActive();
  return file_->path();
}

// Kept for the next Open as well as applied to a file already open.
void TAppendTable::SetLockTimeout(std::chrono::milliseconds timeout) {
  lockTimeout_ = timeout;
  if (file_) file_->setLockTimeout(timeout);
}

int TAppendTable::ColumnIndex(std::string_view name) const {
  CheckActive();
  const auto& columns = file_->header().columns;
  for (size_t i = 0; i < columns.size(); ++i)
    if (SameName(columns[i].name, name)) return static_cast<int>(i);
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

size_t TAppendTable::RecordLength() const {
  CheckActive();
  return file_->header().fixed.recordLength;
}

// An index out of range, negative ones included, raises std::out_of_range rather than
// EDatabaseError.
const dbf::Column& TAppendTable::ColumnAt(int column) const {
  CheckActive();
  return file_->header().columns.at(static_cast<size_t>(column));
}

// The blank in byte 0 is also the mark that Live looks for.
std::vector<uint8_t> TAppendTable::BlankRecord() const { return std::vector<uint8_t>(RecordLength(), ' '); }

void TAppendTable::SetText(std::span<uint8_t> record, int column, std::string_view text) const {
  const dbf::Column& c = ColumnAt(column);
  uint8_t* out = record.data() + c.offset;
  const size_t width = static_cast<size_t>(c.width);
  if (c.type == 'N' || c.type == 'F') {
    if (text.find_first_not_of(' ') == std::string_view::npos) {
      std::memset(out, ' ', width);
      return;
    }
    auto value = dbf::DecodeNumber(text);
    if (!value) throw EDatabaseError("'" + std::string(text) + "' is not a valid floating point value");
    // Encoded into a scratch string first, so a number that does not fit leaves the record
    // unchanged. For 12345 in an N column of width 4 without decimals, the message ends in
    // "(N(4,0))".
    std::string encoded(width, ' ');
    if (!dbf::EncodeNumber(*value, c.width, c.decimals, encoded.data()))
      throw EDatabaseError("Value " + Shortest(*value) + " does not fit field '" + c.name + "' (" +
                           std::string(1, c.type) + "(" + std::to_string(c.width) + "," + std::to_string(c.decimals) +
                           "))");
    std::memcpy(out, encoded.data(), width);
    return;
  }
  if (c.type != 'C') throw EDatabaseError("Field '" + c.name + "' cannot be modified");
  auto encoded = codec_->ToTable(text);
  if (!encoded) throw EDatabaseError(encoded.error().message);
  // In a UTF-8 table the cut falls between characters: "abcé" takes five bytes, so a column of
  // width 4 keeps "abc" and one blank. The fill below also clears whatever longer text was there
  // before.
  std::string_view kept = codec_->Cut(encoded.value(), width, width);
  std::memset(out, ' ', width);
  std::memcpy(out, kept.data(), kept.size());
}

// Takes the same path as text, so the width check applies, and a character column receives the
// digits left-aligned.
void TAppendTable::SetInteger(std::span<uint8_t> record, int column, int32_t value) const {
  SetText(record, column, std::to_string(value));
}

std::string TAppendTable::Text(std::span<const uint8_t> record, int column) const {
  const dbf::Column& c = ColumnAt(column);
  std::string_view bytes = dbf::FieldBytes(record, c);
  if (c.type == 'N' || c.type == 'F') {
    auto value = dbf::DecodeNumber(bytes);
    return value ? Shortest(*value) : std::string();
  }
  return codec_->ToText(dbf::TrimCharacter(bytes));
}

// The column type is not checked, so digits in a character column are read as well. A result of 0
// may mean a stored zero or a field without a readable number.
int32_t TAppendTable::Integer(std::span<const uint8_t> record, int column) const {
  const dbf::Column& c = ColumnAt(column);
  auto value = dbf::DecodeNumber(dbf::FieldBytes(record, c));
  if (!value) return 0;
  // Halves to even, as TFloatField rounds.
  const double r = std::nearbyint(*value);
  // The range is tested after rounding: 2147483647.4 passes, 2147483647.5 rounds up and is
  // refused. Written as a negated "inside" test, it refuses NaN too.
  if (!(r >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        r <= static_cast<double>(std::numeric_limits<int32_t>::max())))
    throw EDatabaseError("Value " + Shortest(*value) + " of field '" + c.name + "' is out of the range of an integer");
  return static_cast<int32_t>(r);
}

uint32_t TAppendTable::RecordCount() {
  CheckActive();
  return CheckDb(file_->CountRecords());
}

uint32_t TAppendTable::Read(uint32_t first, uint32_t count, dbf::RecordBytes& out) {
  CheckActive();
  return CheckDb(file_->ReadRecords(first, count, out));
}

uint32_t TAppendTable::Append(std::span<const uint8_t> record) {
  CheckActive();
  return CheckDb(file_->Append(record)).index;
}

void TAppendTable::Rewrite(uint32_t index, std::span<const uint8_t> record) {
  CheckActive();
  CheckDb(file_->LockRecord(index));
  // The result is held back until the record is unlocked; checking it at once would throw past
  // UnlockRecord and leave the lock in place.
  auto written = file_->Write(index, record);
  file_->UnlockRecord(index);
  CheckDb(std::move(written));
}

void TAppendTable::MarkDeleted(uint32_t index) {
  CheckActive();
  CheckDb(file_->MarkDeleted(index));
}
