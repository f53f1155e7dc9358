/*
 * Turns column bytes inside a table's record into strings, numbers and integers and back. The
 * getters fetch the current record or that of a given row, answer an empty record with a default,
 * and pass others to TextOf, NumberOf or IntegerOf, which the string and float fields replace.
 * Setters first require a pending record through EditBytes, then WriteText or WriteNumber encodes
 * the value and copies it in last, so a failed write leaves the record unchanged. KeyMatcher and
 * LookupBytes prepare a search key once for comparison with many records. Value access throws
 * while the field has no dataset or no bound column.
 */
#include "platform/db/field.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/db/code_page.h"
#include "platform/db/database_error.h"
#include "platform/db/dbf_format.h"
#include "platform/db/table.h"

namespace {

// Fifteen significant digits hide binary noise: 0.1 + 0.2 gives 0.3. Large values switch to an
// exponent, so 1e20 gives 1e+20. The result does not depend on the locale.
std::string FormatGeneral(double value) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  if (ec != std::errc()) return "?";
  return std::string(buf, ptr);
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundToInteger(double value, const std::string& fieldName) {
  // nearbyint rounds in the current mode, which is to nearest with halves to even.
  double r = std::nearbyint(value);
  // The range is tested after rounding and before the cast, which is undefined for values that do
  // not fit: 2147483647.4 passes, 2147483647.5 throws. The negated form also sends NaN to the
  // throw, since its comparisons are false.
  if (!(r >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        r <= static_cast<double>(std::numeric_limits<int32_t>::max())))
    throw EDatabaseError("Value " + FormatGeneral(value) + " of field '" + fieldName +
                         "' is out of the range of an integer");
  return static_cast<int32_t>(r);
}

}  // namespace

const char* FieldTypeName(TFieldType type) {
  switch (type) {
    case TFieldType::ftString:
      return "String";
    case TFieldType::ftFloat:
      return "Float";
    case TFieldType::ftBoolean:
      return "Boolean";
    case TFieldType::ftDate:
      return "Date";
    case TFieldType::ftMemo:
      return "Memo";
    default:
      return "Unknown";
  }
}

// ---- TField

TField::TField(TTable& dataSet, std::string fieldName, TFieldType dataType, int size, FieldOrigin origin)
    : dataSet_(&dataSet), fieldName_(std::move(fieldName)), dataType_(dataType), size_(size), origin_(origin) {
  // This runs before the derived part of the object exists, so AddPersistentField cannot count on
  // the overrides of TStringField or TFloatField.
  if (origin_ == FieldOrigin::kPersistent) dataSet.AddPersistentField(this);
}

// Undoes the registration made in the constructor, so that the table keeps no pointer to a dead
// field.
TField::~TField() {
  if (dataSet_ && origin_ == FieldOrigin::kPersistent) dataSet_->RemoveField(this);
}

// The gate for value access. Several methods call it just for its exceptions, before they
// dereference dataSet_.
const dbf::Column& TField::Column() const {
  if (!dataSet_) throw EDatabaseError("Field '" + fieldName_ + "' has no dataset");
  if (!column_) throw EDatabaseError("Cannot perform this operation on a closed dataset");
  return *column_;
}

std::span<const uint8_t> TField::Active() const {
  Column();
  return dataSet_->ActiveRecord();
}

// The view points into the record and lives no longer than those bytes.
std::string_view TField::Bytes(std::span<const uint8_t> record) const {
  if (record.empty()) return {};
  return dbf::FieldBytes(record, Column());
}

std::span<const uint8_t> TField::RecordAt(int row) const {
  Column();
  return dataSet_->RowRecord(row);
}

// Returns the column's own bytes in the pending record, so writing to them changes the record
// directly. The offset counts from the deletion flag at byte 0, so a first column starts at 1.
std::span<uint8_t> TField::EditBytes() {
  const dbf::Column& c = Column();
  std::span<uint8_t> record = dataSet_->PendingRecord();
  if (record.empty()) throw EDatabaseError("Dataset not in edit or insert mode");
  return record.subspan(static_cast<size_t>(c.offset), static_cast<size_t>(c.width));
}

// Throws on every path, which is why NumberOf and IntegerOf of the base class have no return
// value.
void TField::ConversionError(const char* kind) const {
  throw EDatabaseError("Field '" + fieldName_ + "' cannot be accessed as " + kind);
}

// Looks at the bytes, not at the decoded value: a number column filled with asterisks is not null
// here, yet AsFloat gives 0.0 for it.
bool TField::IsNull() const {
  auto record = Active();
  return record.empty() || dbf::TrimCharacter(Bytes(record)).find_first_not_of(' ') == std::string_view::npos;
}
std::string TField::AsString() const {
  auto record = Active();
  return record.empty() ? std::string() : TextOf(record);
}
// A null reads as 0.0, so a caller who must tell it from a stored zero has to ask IsNull.
double TField::AsFloat() const {
  auto record = Active();
  return record.empty() ? 0.0 : NumberOf(record).value_or(0.0);
}
int32_t TField::AsInteger() const {
  auto record = Active();
  return record.empty() ? 0 : IntegerOf(record);
}
// The result of EditBytes is dropped; the call makes a missing edit mode the first error reported,
// ahead of any complaint about the text or the field's kind.
void TField::SetAsString(std::string_view text) {
  EditBytes();
  WriteText(text);
}
void TField::SetAsFloat(double value) {
  EditBytes();
  WriteNumber(value);
}
void TField::SetAsInteger(int32_t value) {
  EditBytes();
  // A double holds each 32-bit integer exactly, so nothing is lost on the way.
  WriteNumber(static_cast<double>(value));
}
// Blanks are the stored form of null. This does not pass through WriteText, so it also works on
// kinds whose values cannot be written.
void TField::Clear() {
  auto bytes = EditBytes();
  std::memset(bytes.data(), ' ', bytes.size());
}

// The At variants read a given row instead of the current record, with the same defaults for an
// empty one.
bool TField::IsNullAt(int row) const {
  Column();
  auto record = dataSet_->RowRecord(row);
  return record.empty() || dbf::TrimCharacter(Bytes(record)).find_first_not_of(' ') == std::string_view::npos;
}
std::string TField::AsStringAt(int row) const {
  Column();
  auto record = dataSet_->RowRecord(row);
  return record.empty() ? std::string() : TextOf(record);
}
double TField::AsFloatAt(int row) const {
  Column();
  auto record = dataSet_->RowRecord(row);
  return record.empty() ? 0.0 : NumberOf(record).value_or(0.0);
}
int32_t TField::AsIntegerAt(int row) const {
  Column();
  auto record = dataSet_->RowRecord(row);
  return record.empty() ? 0 : IntegerOf(record);
}

// Columns of kinds without a field class of their own (logical, date, memo) read as the text
// they hold and cannot be written.
std::string TField::TextOf(std::span<const uint8_t> record) const {
  // Leading blanks go too, so a right-aligned memo block number such as "        12" reads as
  // "12".
  std::string_view text = dbf::TrimCharacter(Bytes(record));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return Codec().ToText(text);
}
std::optional<double> TField::NumberOf(std::span<const uint8_t>) const { ConversionError("Float"); }
int32_t TField::IntegerOf(std::span<const uint8_t>) const { ConversionError("Integer"); }
void TField::WriteText(std::string_view) {
  throw EDatabaseError("Field '" + fieldName_ + "' of kind " + FieldTypeName(dataType_) + " cannot be modified");
}
void TField::WriteNumber(double) {
  throw EDatabaseError("Field '" + fieldName_ + "' of kind " + FieldTypeName(dataType_) + " cannot be modified");
}
// The key is copied, but the predicate keeps a pointer to the field and must not outlive it.
std::function<bool(std::span<const uint8_t>)> TField::KeyMatcher(std::string_view key) const {
  std::string wanted(key);
  return [this, wanted](std::span<const uint8_t> record) { return TextOf(record) == wanted; };
}

// False means that this kind offers no byte form of a key. True with an unset result, as in
// TStringField, means that no record can match.
bool TField::LookupBytes(std::string_view, std::optional<std::string>*) const { return false; }

// ---- TStringField

TStringField::TStringField(TTable& dataSet, std::string fieldName, int size, FieldOrigin origin)
    : TField(dataSet, std::move(fieldName), TFieldType::ftString, size, origin) {}

// Unlike the base version this keeps leading blanks, which are part of a string value.
std::string TStringField::TextOf(std::span<const uint8_t> record) const {
  return Codec().ToText(dbf::TrimCharacter(Bytes(record)));
}

// Gives the bytes in the table's own code page, without conversion or copy; the view is valid only
// as long as the row's record.
std::string_view TStringField::StoredTextAt(int row) const {
  auto record = RecordAt(row);
  return record.empty() ? std::string_view() : dbf::TrimCharacter(Bytes(record));
}

const char16_t* TStringField::Utf16Units() const { return Codec().Utf16Units(); }

// Blank text is null, but other text that is no number throws, whereas a float field reads such
// content as null.
std::optional<double> TStringField::NumberOf(std::span<const uint8_t> record) const {
  std::string text = TextOf(record);
  if (text.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  auto value = dbf::DecodeNumber(text);
  if (!value) throw EDatabaseError("'" + text + "' is not a valid floating point value");
  return value;
}

int32_t TStringField::IntegerOf(std::span<const uint8_t> record) const {
  std::string text = TextOf(record);
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return 0;
  size_t end = text.find_last_not_of(' ') + 1;
  // from_chars accepts a minus sign but no plus sign, so the plus is skipped by hand.
  if (text[begin] == '+') ++begin;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
  // The whole text must be consumed: 12.5 stops at the point and throws, as does 3000000000, which
  // is out of range.
  if (ec != std::errc() || ptr != text.data() + end)
    throw EDatabaseError("'" + text + "' is not a valid integer value");
  return value;
}

void TStringField::WriteText(std::string_view text) {
  auto bytes = EditBytes();
  auto encoded = Codec().ToTable(text);
  if (!encoded) throw EDatabaseError(encoded.error().message);
  // Over-long text is cut, as it always was, to Size characters and the column's width in bytes;
  // in a UTF-8 table never inside a character.
  const size_t maxChars = Size() > 0 ? static_cast<size_t>(Size()) : bytes.size();
  // A Size of 0 sets no limit of its own; the byte width then serves for both. Cut must return no
  // more than bytes.size(), because the copy below relies on it.
  std::string_view kept = Codec().Cut(encoded.value(), maxChars, bytes.size());
  // Blanking the full width first removes the tail of a longer old value: AB over ABCDE leaves AB
  // and three blanks.
  std::memset(bytes.data(), ' ', bytes.size());
  std::memcpy(bytes.data(), kept.data(), kept.size());
}

void TStringField::WriteNumber(double value) { WriteText(FormatGeneral(value)); }

// The answer is in *bytes: the key as a full-width column image, or unset when nothing can match.
bool TStringField::LookupBytes(std::string_view key, std::optional<std::string>* bytes) const {
  const dbf::Column& c = Column();
  // Stored text has no trailing blanks of its own, so a key that ends in a blank matches
  // nothing; neither does a key longer than the column or one the code page cannot hold.
  bytes->reset();
  auto converted = Codec().ToTable(key);
  if (!converted) return true;
  std::string encoded = std::move(converted).value();
  // A trailing NUL is refused like a trailing blank, because both count as padding in stored text.
  // An empty key is allowed and stands for a blank column.
  bool possible = encoded.size() <= static_cast<size_t>(c.width) &&
                  (encoded.empty() || (encoded.back() != ' ' && encoded.back() != '\0'));
  if (!possible) return true;
  // Padding to the width lets the whole column be compared at once: AB in a column of 5 becomes AB
  // and three blanks, which does not match ABC.
  encoded.resize(static_cast<size_t>(c.width), ' ');
  *bytes = std::move(encoded);
  return true;
}

// Compares stored bytes without decoding each record. The predicate owns the encoded key and the
// offset and does not refer to the field, but it fits only the column layout it was built for.
std::function<bool(std::span<const uint8_t>)> TStringField::KeyMatcher(std::string_view key) const {
  std::optional<std::string> wanted;
  LookupBytes(key, &wanted);
  if (!wanted) return [](std::span<const uint8_t>) { return false; };
  const size_t offset = static_cast<size_t>(Column().offset);
  return [encoded = std::move(*wanted), offset](std::span<const uint8_t> record) {
    // A record too short to hold the column, such as an empty one, does not match.
    if (record.size() < offset + encoded.size()) return false;
    const uint8_t* p = record.data() + offset;
    // Trailing NULs that some writers pad with count as blanks.
    for (size_t i = 0; i < encoded.size(); ++i) {
      uint8_t b = p[i] == 0 ? ' ' : p[i];
      if (b != static_cast<uint8_t>(encoded[i])) return false;
    }
    return true;
  };
}

// ---- TFloatField

TFloatField::TFloatField(TTable& dataSet, std::string fieldName, FieldOrigin origin)
    : TField(dataSet, std::move(fieldName), TFieldType::ftFloat, 0, origin) {}

// Content that is no number, such as asterisks, comes back as null without an exception.
std::optional<double> TFloatField::NumberOf(std::span<const uint8_t> record) const {
  return dbf::DecodeNumber(Bytes(record));
}

// The text is made from the value, not taken from the column: a stored 5.00 reads as 5.
std::string TFloatField::TextOf(std::span<const uint8_t> record) const {
  auto value = NumberOf(record);
  return value ? FormatGeneral(*value) : std::string();
}

int32_t TFloatField::IntegerOf(std::span<const uint8_t> record) const {
  auto value = NumberOf(record);
  return value ? RoundToInteger(*value, FieldName()) : 0;
}

void TFloatField::WriteText(std::string_view text) {
  // Blank text means null, not zero and not an error.
  if (text.find_first_not_of(' ') == std::string_view::npos) {
    Clear();
    return;
  }
  auto value = dbf::DecodeNumber(text);
  if (!value) throw EDatabaseError("'" + std::string(text) + "' is not a valid floating point value");
  WriteNumber(*value);
}

void TFloatField::WriteNumber(double value) {
  auto bytes = EditBytes();
  const dbf::Column& c = Column();
  // EncodeNumber writes into a scratch buffer so that a value that does not fit cannot disturb the
  // record. Both buffers have the column's width, which the final copy relies on. In N(6,2), 2.5
  // becomes two blanks and 2.50.
  std::string encoded(static_cast<size_t>(c.width), ' ');
  auto result = dbf::EncodeNumber(value, c.width, c.decimals, encoded.data());
  if (!result)
    throw EDatabaseError("Value " + FormatGeneral(value) + " does not fit field '" + FieldName() + "' (" +
                         std::string(1, c.type) + "(" + std::to_string(c.width) + "," + std::to_string(c.decimals) +
                         "))");
  std::memcpy(bytes.data(), encoded.data(), bytes.size());
}

// Matches by value, not by spelling: the key 5 finds a stored 5.00. A blank or unreadable key
// finds nothing, not even null columns. The predicate uses the field, which must outlive it.
std::function<bool(std::span<const uint8_t>)> TFloatField::KeyMatcher(std::string_view key) const {
  auto wanted = dbf::DecodeNumber(key);
  if (!wanted) return [](std::span<const uint8_t>) { return false; };
  return [this, value = *wanted](std::span<const uint8_t> record) {
    auto v = NumberOf(record);
    return v && *v == value;
  };
}

const TextCodec& TField::Codec() const {
  // Throws for a missing dataset before the next line dereferences it.
  Column();
  return dataSet_->Codec();
}
