// Typed column objects of a table: TField and its kinds TStringField and TFloatField.
//
// A field either is declared by its owner before the table opens (a persistent field, such as
// the data module's tblPartsPARTNO) or is made by the table when it opens without persistent
// fields (a default field, one per column, owned and freed by the table). Opening a table with
// persistent fields checks that each names a column of the file of its kind ("Field '%s' not
// found", "Type mismatch for field '%s', expecting: %s actual: %s"); only those fields are then
// reachable through FieldByName.
//
// A field reads the table's active record: the pending row in edit and insert mode, the current
// row in browse mode; with no current row every field reads as null. Values are written only in
// edit and insert mode, into the pending row, and reach the file when the table posts.
//
// Threads and lifetime: used on the table's thread. A persistent field must not outlive its
// table's use of it: destroying it detaches it from the table; destroying the table first leaves
// the field detached (every access then fails).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dbf {
struct Column;
}
class TTable;
class TextCodec;

enum class TFieldType { ftUnknown, ftString, ftFloat, ftBoolean, ftDate, ftMemo };

// The kind names used in messages: "String", "Float", "Boolean", "Date", "Memo".
const char* FieldTypeName(TFieldType type);

// A column of a table to create. ftString: Size characters. ftFloat: a number column of Size
// characters in all with Precision digits after the point.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftString;
  int Size = 0;
  int Precision = 0;
};

enum class FieldOrigin { kPersistent, kDefault };

class TField {
 public:
  TField(TTable& dataSet, std::string fieldName, TFieldType dataType, int size = 0,
         FieldOrigin origin = FieldOrigin::kPersistent);
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;
  virtual ~TField();

  const std::string& FieldName() const { return fieldName_; }
  TFieldType DataType() const { return dataType_; }
  int Size() const { return size_; }
  // 1-based number of the column in the file while the table is open; 0 otherwise.
  int FieldNo() const { return fieldNo_; }
  TTable* DataSet() const { return dataSet_; }

  bool IsNull() const;
  // Text is UTF-8, converted from and to the table's encoding (see TStringField).
  std::string AsString() const;
  double AsFloat() const;
  int32_t AsInteger() const;
  void SetAsString(std::string_view text);
  void SetAsFloat(double value);
  void SetAsInteger(int32_t value);
  // Makes the value null (blanks in the file).
  void Clear();

  // Row access by position, for grid models: the value in visible row row (0-based) of the table
  // as last synchronised, whatever the current row. A row outside the table reads as null.
  bool IsNullAt(int row) const;
  std::string AsStringAt(int row) const;
  double AsFloatAt(int row) const;
  int32_t AsIntegerAt(int row) const;

 protected:
  // Decoding and encoding of the column's bytes inside a record.
  virtual std::string TextOf(std::span<const uint8_t> record) const;
  virtual std::optional<double> NumberOf(std::span<const uint8_t> record) const;
  virtual int32_t IntegerOf(std::span<const uint8_t> record) const;
  virtual void WriteText(std::string_view text);
  virtual void WriteNumber(double value);
  // A test of a record's value against a lookup key: exact over the whole value.
  virtual std::function<bool(std::span<const uint8_t>)> KeyMatcher(std::string_view key) const;
  // For kinds whose lookups compare the stored bytes (an index can answer them): sets *bytes to
  // what a matching record holds over the column's width, blank-padded, or to nullopt when no
  // record can match, and returns true. Kinds that compare decoded values return false.
  virtual bool LookupBytes(std::string_view key, std::optional<std::string>* bytes) const;

  // The column bytes of the pending row; raises "Dataset not in edit or insert mode" otherwise.
  std::span<uint8_t> EditBytes();
  const dbf::Column& Column() const;
  std::string_view Bytes(std::span<const uint8_t> record) const;
  // The record of visible row row as last synchronised; empty outside the table.
  std::span<const uint8_t> RecordAt(int row) const;
  [[noreturn]] void ConversionError(const char* kind) const;
  const TextCodec& Codec() const;

 private:
  friend class TTable;
  std::span<const uint8_t> Active() const;

  TTable* dataSet_;
  std::string fieldName_;
  TFieldType dataType_;
  int size_;
  FieldOrigin origin_;
  const dbf::Column* column_ = nullptr;
  int fieldNo_ = 0;
};

// A text column. Text is UTF-8 both ways, whatever the process's locale. Text written is
// converted to the table's encoding and cut to Size characters and to the column's width in
// bytes, without a warning (in a UTF-8 table at a character boundary); text holding a character
// the encoding cannot store is refused ("The text '%s' holds characters that code page %d cannot
// store.") and the pending row keeps its former value.
class TStringField : public TField {
 public:
  TStringField(TTable& dataSet, std::string fieldName, int size, FieldOrigin origin = FieldOrigin::kPersistent);

  // For a reader that converts the text itself (a large result written out row by row): the
  // table bytes that AsStringAt(row) converts, without trailing blanks and NULs, and the UTF-16
  // unit that each byte reads as (TextCodec::Utf16Units; nullptr when the code page has none).
  std::string_view StoredTextAt(int row) const;
  const char16_t* Utf16Units() const;

 protected:
  std::string TextOf(std::span<const uint8_t> record) const override;
  std::optional<double> NumberOf(std::span<const uint8_t> record) const override;
  int32_t IntegerOf(std::span<const uint8_t> record) const override;
  void WriteText(std::string_view text) override;
  void WriteNumber(double value) override;
  std::function<bool(std::span<const uint8_t>)> KeyMatcher(std::string_view key) const override;
  bool LookupBytes(std::string_view key, std::optional<std::string>* bytes) const override;
};

// A number column (dBASE N or F). A blank value is null and reads as 0. AsInteger rounds to the
// nearest integer, halves to the even neighbour, and fails for a value outside 32 bits. Writing
// stores the value with the column's decimals and fails when it does not fit the column.
// AsString gives up to 15 significant digits with '.' as the decimal point.
class TFloatField : public TField {
 public:
  TFloatField(TTable& dataSet, std::string fieldName, FieldOrigin origin = FieldOrigin::kPersistent);

 protected:
  std::string TextOf(std::span<const uint8_t> record) const override;
  std::optional<double> NumberOf(std::span<const uint8_t> record) const override;
  int32_t IntegerOf(std::span<const uint8_t> record) const override;
  void WriteText(std::string_view text) override;
  void WriteNumber(double value) override;
  std::function<bool(std::span<const uint8_t>)> KeyMatcher(std::string_view key) const override;
};
