/*
 * Translates between the bytes of a dBASE table and the Header, Column and number values the
 * program works with, without touching a file itself. An existing table goes through ParseHeader,
 * which has ParseFixedHeader read the fixed part and then walks the column descriptors, giving
 * each column its offset in the record. A new table goes through NewHeader, which checks the
 * columns and computes the lengths, and then SerializeHeader. For a row, FieldBytes uses those
 * offsets to cut out one column, and TrimCharacter or DecodeNumber interprets the piece;
 * EncodeNumber does the reverse for numbers. Reading accepts more column types and looser names
 * than NewHeader lets a new table have.
 */
#include "platform/db/dbf_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace dbf {
namespace {

// Assembles the value byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters: 0x61 0x01 gives 0x0161, which is 353.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string Hex2(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFFu);
  return buf;
}

// Quotes a printable type byte and shows any other, the space included, as hex, so that an error
// message holds no control characters.
std::string TypeText(uint8_t type) {
  if (type > 0x20 && type < 0x7F) return std::string("'") + static_cast<char>(type) + "'";
  return Hex2(type);
}

// Compares without regard to case. The casts are needed because toupper is undefined for a
// negative char.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Checks a width read from a file against the column's type. Types without a case pass, so
// ParseHeader has to reject unknown types before it calls this.
Result<void> CheckWidth(const Column& c) {
  auto bad = [&](const std::string& why) -> Result<void> {
    return MakeError(E_FAIL, "Column '" + c.name + "' of type " + c.type + " has " + why);
  };
  switch (c.type) {
    case 'C':
      if (c.width < 1) return bad("width 0");
      break;
    case 'N':
    case 'F':
      if (c.width < 1) return bad("width 0");
      // Decimals need room for the point and at least one digit before it: a width of 8 takes up
      // to 6 decimals, as in 0.123456.
      if (c.decimals > 0 && c.decimals > c.width - 2)
        return bad(std::to_string(c.decimals) + " decimals in a width of " + std::to_string(c.width));
      break;
    case 'L':
      if (c.width != 1) return bad("width " + std::to_string(c.width) + "; expected 1");
      break;
    case 'D':
      if (c.width != 8) return bad("width " + std::to_string(c.width) + "; expected 8");
      break;
    case 'M':
      if (c.width != 10 && c.width != 4) return bad("width " + std::to_string(c.width) + "; expected 10");
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

Result<FixedHeader> ParseFixedHeader(std::span<const uint8_t> bytes) {
  // This has to come first: the code below indexes as far as byte 29 without another check.
  if (bytes.size() < kFixedHeaderSize) return MakeError(E_FAIL, "The file is too short to be a dBASE table");
  FixedHeader h;
  h.version = bytes[0];
  if (h.version != 0x03 && h.version != 0x83 && h.version != 0x04 && h.version != 0x8B)
    return MakeError(E_FAIL, "Unsupported table format (version byte " + Hex2(h.version) + ")");
  // The year is stored as a count from 1900, so a byte of 124 means 2024. Month and day are taken
  // as they are, without a range check.
  h.year = 1900 + bytes[1];
  h.month = bytes[2];
  h.day = bytes[3];
  h.recordCount = Le32(&bytes[4]);
  h.headerLength = Le16(&bytes[8]);
  h.recordLength = Le16(&bytes[10]);
  h.encrypted = bytes[15];
  h.changeSerial = Le32(&bytes[16]);
  h.languageDriver = bytes[29];
  if (h.encrypted != 0) return MakeError(E_FAIL, "The table is encrypted");
  // The smallest header that can be used holds the fixed part, one descriptor and the terminator
  // byte.
  if (h.headerLength < kFixedHeaderSize + kDescriptorSize + 1)
    return MakeError(E_FAIL, "The header length " + std::to_string(h.headerLength) + " leaves no room for a column");
  // A record starts with its deletion flag byte, so one that holds any data has at least 2 bytes.
  if (h.recordLength < 2)
    return MakeError(E_FAIL, "The record length " + std::to_string(h.recordLength) + " is too small");
  return h;
}

// Needs the bytes of the whole header, as many as its length field says; more may follow. The
// first problem found ends the parse with an error, so a returned Header has passed each check
// here.
Result<Header> ParseHeader(std::span<const uint8_t> bytes) {
  auto fixed = ParseFixedHeader(bytes);
  if (!fixed) return fixed.error();
  Header header;
  header.fixed = fixed.value();
  const size_t length = header.fixed.headerLength;
  if (bytes.size() < length) return MakeError(E_FAIL, "The file is shorter than its header");
  size_t pos = kFixedHeaderSize;
  // Offset 0 of a record is the deletion flag, so the first column starts at 1. Columns of width
  // 10 and 8 get offsets 1 and 11, and the record length must then be 19.
  int offset = 1;
  while (true) {
    if (pos >= length) return MakeError(E_FAIL, "The header has no terminator (0x0D) after its column descriptors");
    // Tested before the room for a full descriptor, because the terminator may be the last byte of
    // the header. Header bytes after it are ignored.
    if (bytes[pos] == kHeaderTerminator) break;
    if (pos + kDescriptorSize > length)
      return MakeError(E_FAIL, "The header has no terminator (0x0D) after its column descriptors");
    const uint8_t* d = &bytes[pos];
    Column c;
    size_t n = 0;
    while (n < 11 && d[n] != 0) ++n;
    // The name ends at the first NUL or after 11 bytes, whichever comes first. Its case is kept;
    // only the comparison for duplicates ignores it.
    c.name.assign(reinterpret_cast<const char*>(d), n);
    const int number = static_cast<int>(header.columns.size()) + 1;
    if (c.name.empty()) return MakeError(E_FAIL, "Column " + std::to_string(number) + " has no name");
    for (char ch : c.name) {
      auto u = static_cast<unsigned char>(ch);
      if (u <= 0x20 || u >= 0x7F) return MakeError(E_FAIL, "Column " + std::to_string(number) + " has an invalid name");
    }
    for (const auto& other : header.columns)
      if (SameName(other.name, c.name)) return MakeError(E_FAIL, "Column '" + c.name + "' occurs twice");
    const uint8_t type = d[11];
    if (type != 'C' && type != 'N' && type != 'F' && type != 'L' && type != 'D' && type != 'M')
      return MakeError(E_FAIL, "Column '" + c.name + "' has the unsupported type " + TypeText(type));
    c.type = static_cast<char>(type);
    c.width = d[16];
    // The decimals byte counts for numeric columns only; for the other types its content is
    // dropped.
    c.decimals = (c.type == 'N' || c.type == 'F') ? d[17] : 0;
    c.offset = offset;
    auto widthOk = CheckWidth(c);
    if (!widthOk) return widthOk.error();
    offset += c.width;
    header.columns.push_back(std::move(c));
    pos += kDescriptorSize;
  }
  if (header.columns.empty()) return MakeError(E_FAIL, "The table has no columns");
  // The offsets are sums of the widths. If the total, flag byte included, differed from the record
  // length, rows would be split at the wrong places, so the table is refused.
  if (offset != header.fixed.recordLength)
    return MakeError(E_FAIL, "The record length in the header (" + std::to_string(header.fixed.recordLength) +
                                 ") does not match its columns (" + std::to_string(offset) + ")");
  return header;
}

// Fills the whole fixed header. Bytes that have no field in FixedHeader become zero, so whatever a
// file held there does not survive being parsed and written again through this function.
void WriteFixedHeader(const FixedHeader& f, uint8_t out[kFixedHeaderSize]) {
  std::fill(out, out + kFixedHeaderSize, 0);
  out[0] = f.version;
  // One byte holds the years 1900 to 2155; a year outside that range is stored as the nearest end.
  out[1] = static_cast<uint8_t>(std::clamp(f.year - 1900, 0, 255));
  out[2] = static_cast<uint8_t>(f.month);
  out[3] = static_cast<uint8_t>(f.day);
  PutLe32(&out[4], f.recordCount);
  PutLe16(&out[8], f.headerLength);
  PutLe16(&out[10], f.recordLength);
  out[15] = f.encrypted;
  PutLe32(&out[16], f.changeSerial);
  out[29] = f.languageDriver;
}

// Writes the lengths in header.fixed as given instead of deriving them from the columns, so the
// caller must keep the two in step, as NewHeader does. Column offsets are not stored; ParseHeader
// works them out again from the widths.
std::vector<uint8_t> SerializeHeader(const Header& header) {
  std::vector<uint8_t> out(kFixedHeaderSize + kDescriptorSize * header.columns.size() + 1, 0);
  WriteFixedHeader(header.fixed, out.data());
  size_t pos = kFixedHeaderSize;
  for (const auto& c : header.columns) {
    uint8_t* d = &out[pos];
    // At most 10 bytes are copied into the zeroed descriptor, so a NUL is left to end the name.
    std::copy_n(c.name.begin(), std::min<size_t>(c.name.size(), 10), d);
    d[11] = static_cast<uint8_t>(c.type);
    d[16] = static_cast<uint8_t>(c.width);
    d[17] = static_cast<uint8_t>(c.decimals);
    pos += kDescriptorSize;
  }
  out[pos] = kHeaderTerminator;
  return out;
}

Result<Header> NewHeader(const std::vector<Column>& columns, uint8_t languageDriver) {
  if (columns.empty()) return MakeError(E_FAIL, "A table needs at least one column");
  if (columns.size() > 128) return MakeError(E_FAIL, "A dBASE III+ table holds at most 128 columns");
  Header header;
  int offset = 1;
  // Each column is taken by copy, since its name is put in upper case and its decimals and offset
  // are set here while the caller's list stays unchanged.
  for (Column c : columns) {
    bool nameOk = !c.name.empty() && c.name.size() <= 10 && std::isalpha(static_cast<unsigned char>(c.name[0]));
    for (char& ch : c.name) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') nameOk = false;
    }
    if (!nameOk)
      return MakeError(E_FAIL,
                       "Invalid column name '" + c.name + "': 1 to 10 letters, digits or '_', starting with a letter");
    // A plain comparison is enough, because both names are already in upper case.
    for (const auto& other : header.columns)
      if (other.name == c.name) return MakeError(E_FAIL, "Column '" + c.name + "' occurs twice");
    if (c.type == 'C') {
      c.decimals = 0;
      if (c.width < 1 || c.width > 254)
        return MakeError(E_FAIL, "Column '" + c.name + "': text width must be 1 to 254");
    } else if (c.type == 'N') {
      if (c.width < 1 || c.width > kMaxNumericWidth)
        return MakeError(E_FAIL, "Column '" + c.name + "': numeric width must be 1 to 19");
      if (c.decimals < 0 || c.decimals > 15 || (c.decimals > 0 && c.decimals > c.width - 2))
        return MakeError(E_FAIL, "Column '" + c.name + "': too many decimals for its width");
    } else {
      return MakeError(E_FAIL, "Column '" + c.name + "': new tables hold text (C) and number (N) columns only");
    }
    c.offset = offset;
    offset += c.width;
    header.columns.push_back(std::move(c));
  }
  // The sum includes the deletion flag byte, so the columns themselves may take up to 3999 bytes.
  // This limit also ensures that the record length fits its 16-bit field.
  if (offset > 4000) return MakeError(E_FAIL, "A dBASE III+ record holds at most 4000 bytes");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  FixedHeader& f = header.fixed;
  f.version = kVersionDbase3;
  f.year = local.tm_year + 1900;
  f.month = local.tm_mon + 1;
  f.day = local.tm_mday;
  f.recordCount = 0;
  f.headerLength = static_cast<uint16_t>(kFixedHeaderSize + kDescriptorSize * header.columns.size() + 1);
  f.recordLength = static_cast<uint16_t>(offset);
  f.languageDriver = languageDriver;
  return header;
}

const char* KindName(char type) {
  switch (type) {
    case 'C':
      return "String";
    case 'N':
    case 'F':
      return "Float";
    case 'L':
      return "Boolean";
    case 'D':
      return "Date";
    case 'M':
      return "Memo";
    default:
      return "Unknown";
  }
}

// Returns a view into record, not a copy, so it is valid only as long as those bytes are. A record
// too short for the column gives an empty view.
std::string_view FieldBytes(std::span<const uint8_t> record, const Column& column) {
  if (static_cast<size_t>(column.offset + column.width) > record.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(record.data()) + column.offset, column.width);
}

// Cuts blanks and NULs from the end only; leading blanks belong to the text. A field of nothing
// but blanks becomes empty.
std::string_view TrimCharacter(std::string_view bytes) {
  size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\0')) --end;
  return bytes.substr(0, end);
}

namespace {

// The common spelling of a stored number, blanks or NULs, [-]digits[.digits] with at most 15
// digits, blanks or NULs: its digits make an integer that a double holds exactly, and dividing
// it by an exact power of ten is one correctly rounded step, so the value is the one from_chars
// reads, at a fraction of its cost. Read in one pass; false for any other spelling (and for a
// blank value), which the general reading then takes.
bool QuickDecimal(std::string_view bytes, double* value) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && (*p == ' ' || *p == '\0')) ++p;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t mantissa = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    // Leading zeros count towards the 15 as well. The largest mantissa, 999999999999999, is below
    // 2^53, which is what keeps the conversion to double exact.
    if (++digits > 15) return false;
    mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (digits == 0) return false;
  int decimals = 0;
  if (p < end && *p == '.') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 15) return false;
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      ++decimals;
    }
    if (decimals == 0) return false;
  }
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\0') return false;
  // For "  -12.50" the mantissa is 1250 with 2 decimals, so 1250 / 100 gives 12.5 and the sign
  // makes it -12.5. The digit limit also keeps decimals inside the table of powers.
  const double magnitude = static_cast<double>(mantissa) / kPowers[decimals];
  *value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

// Gives no value both for a blank field and for one that is not a number, so a caller cannot tell
// the two apart from the result.
std::optional<double> DecodeNumber(std::string_view bytes) {
  if (double quick; QuickDecimal(bytes, &quick)) return quick;
  size_t begin = 0, end = bytes.size();
  while (begin < end && (bytes[begin] == ' ' || bytes[begin] == '\0')) ++begin;
  while (end > begin && (bytes[end - 1] == ' ' || bytes[end - 1] == '\0')) --end;
  if (begin == end) return std::nullopt;
  // from_chars does not accept a leading plus sign, so it is skipped here; a plus sign alone
  // counts as no value.
  if (bytes[begin] == '+') ++begin;
  if (begin == end) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(bytes.data() + begin, bytes.data() + end, value, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so the end is compared to refuse text
  // such as "12x". It also reads the words inf and nan, which the isfinite test turns away.
  if (ec != std::errc() || ptr != bytes.data() + end || !std::isfinite(value)) return std::nullopt;
  return value;
}

Result<void> EncodeNumber(double value, int width, int decimals, char* out) {
  if (!std::isfinite(value)) return MakeError(E_FAIL, "the value is not a finite number");
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return MakeError(E_FAIL, "the value does not fit");
  std::string_view text(buf, static_cast<size_t>(ptr - buf));
  // A negative value that rounds to zero is written without its sign.
  if (!text.empty() && text[0] == '-' && text.find_first_not_of("-0.") == std::string_view::npos) text.remove_prefix(1);
  // Measured after the sign of a rounded zero is gone: -0.004 with 2 decimals becomes "0.00" and
  // fits a width of 4. A longer text is an error, not cut, since losing digits would store another
  // number.
  if (text.size() > static_cast<size_t>(width)) return MakeError(E_FAIL, "the value does not fit");
  std::fill(out, out + width, ' ');
  std::copy(text.begin(), text.end(), out + (width - static_cast<int>(text.size())));
  return {};
}

}  // namespace dbf
