// Comma-separated values as RFC 4180 writes them, the exchange format of tables: records end
// with CRLF (a bare LF is read as well), fields are separated by commas, and a field holding a
// comma, a quote, a line break or a blank at either end is quoted, its quotes doubled. Text is
// UTF-8; a byte-order mark at the start is skipped.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

// A malformed file: the line (1-based, of the file) and the column (1-based field number) where
// reading stopped.
class Error : public std::runtime_error {
 public:
  Error(int line, int column, const std::string& message)
      : std::runtime_error("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message),
        line_(line),
        column_(column) {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_;
  int column_;
};

struct Record {
  int line = 0;  // where the record starts
  std::vector<std::string> fields;
};

// Every record of text; an empty last line is no record. Raises Error.
std::vector<Record> Parse(std::string_view text);

// One field as it is written, quoted when it has to be.
std::string Field(std::string_view value);
// A record with its CRLF.
std::string Line(const std::vector<std::string>& fields);

}  // namespace csv
