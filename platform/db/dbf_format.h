// The dBASE table file format, as bytes: the header with its column descriptors and the encoding
// of column values inside a record. Pure functions over buffers, no I/O, so the fuzz target and
// the file layer share them. docs/dbase-format.md describes the layout and our choices.
//
// Read: versions 0x03 (dBASE III+), 0x83 (III+ with memo), 0x04 (dBASE IV), 0x8B (IV with memo);
// column types C, N, F, L, D and M (a memo column reads as the text of its block pointer; the
// memo file is never opened). Written: version 0x03 with C and N columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"

namespace dbf {

inline constexpr size_t kFixedHeaderSize = 32;
inline constexpr size_t kDescriptorSize = 32;
inline constexpr uint8_t kHeaderTerminator = 0x0D;
inline constexpr uint8_t kEndOfFile = 0x1A;
inline constexpr uint8_t kLiveFlag = ' ';
inline constexpr uint8_t kDeletedFlag = '*';
inline constexpr uint8_t kVersionDbase3 = 0x03;
// Widest numeric column that a dBASE III+ reader accepts.
inline constexpr int kMaxNumericWidth = 19;

struct Column {
  std::string name;  // as stored, at most 10 ASCII characters
  char type = 'C';   // 'C', 'N', 'F', 'L', 'D' or 'M'
  int width = 0;     // bytes in the record
  int decimals = 0;  // digits after the point (N, F)
  int offset = 0;    // from the start of the record; byte 0 is the deletion flag
};

// The 32 fixed bytes at the start of the file.
struct FixedHeader {
  uint8_t version = kVersionDbase3;
  int year = 0;  // full year (the file stores year - 1900)
  int month = 0;
  int day = 0;
  uint32_t recordCount = 0;
  uint16_t headerLength = 0;
  uint16_t recordLength = 0;
  uint8_t encrypted = 0;
  // Bytes 16..19, reserved for multi-user use by dBASE IV. The engine counts its writes there so
  // that another process sees a change even when the file's timestamp does not move.
  uint32_t changeSerial = 0;
  uint8_t languageDriver = 0;
};

struct Header {
  FixedHeader fixed;
  std::vector<Column> columns;
};

// Parses the fixed part (needs at least 32 bytes). Checks the version and the encryption flag.
Result<FixedHeader> ParseFixedHeader(std::span<const uint8_t> bytes);
// Parses the whole header from the first fixed.headerLength bytes of the file (bytes may be
// longer). Checks every descriptor, the terminator and that the widths add up to the record length.
Result<Header> ParseHeader(std::span<const uint8_t> bytes);
void WriteFixedHeader(const FixedHeader& fixed, uint8_t out[kFixedHeaderSize]);
// The whole header, descriptors and terminator included (fixed.headerLength bytes).
std::vector<uint8_t> SerializeHeader(const Header& header);

// A header for a new dBASE III+ table of the given columns (C and N only), dated today.
Result<Header> NewHeader(const std::vector<Column>& columns, uint8_t languageDriver);

// The kind name of a column type as the components report it: "String", "Float", "Boolean",
// "Date", "Memo".
const char* KindName(char type);

// Value encodings inside a record. Fields are fixed width; text is padded with blanks.
std::string_view FieldBytes(std::span<const uint8_t> record, const Column& column);
// Character data without its trailing blanks (and NULs that some writers pad with).
std::string_view TrimCharacter(std::string_view bytes);
// A number column's value; nullopt for blanks (null) and for text that is no number.
std::optional<double> DecodeNumber(std::string_view bytes);
// Writes value right-aligned with exactly decimals digits after the point into width bytes.
// Fails when the value is not finite or does not fit.
Result<void> EncodeNumber(double value, int width, int decimals, char* out);

}  // namespace dbf
