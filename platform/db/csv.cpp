/*
 * Turns CSV text into records and values back into CSV lines. Parse makes one pass with a single
 * index: the outer loop builds a record per turn, the inner one a field, and what follows the
 * field decides which loop goes on. Line joins what Field returns, and Field quotes values whose
 * content would otherwise read as a separator, quote or line end.
 */
#include "platform/db/csv.h"

namespace csv {

std::vector<Record> Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Record> records;
  size_t i = 0;
  int line = 1;
  // Tested only between records, so a final line end adds no record, while an empty line before
  // other text gives a record with one empty field.
  while (i < text.size()) {
    Record record;
    record.line = line;
    bool endOfRecord = false;
    while (!endOfRecord) {
      const int column = static_cast<int>(record.fields.size()) + 1;
      std::string field;
      // The index may be at the end here: after the comma of "a," a second, empty field is still
      // added.
      if (i < text.size() && text[i] == '"') {
        // Remembered because line moves on inside the field, and an unclosed quote is reported
        // where it opened.
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) throw Error(opened, column, "the quoted field is never closed");
          const char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          field += c;
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n')
          throw Error(line, column, "a quoted field goes on after its closing quote");
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          if (text[i] == '"') throw Error(line, column, "a quote inside a field that does not start with one");
          field += text[i++];
        }
      }
      record.fields.push_back(std::move(field));
      if (i >= text.size()) {
        endOfRecord = true;
      } else if (text[i] == ',') {
        ++i;
      } else {
        // CRLF, a bare LF and a bare CR each count as one line end.
        if (text[i] == '\r') ++i;
        if (i < text.size() && text[i] == '\n') ++i;
        ++line;
        endOfRecord = true;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string Field(std::string_view value) {
  const bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Line(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k) out += ',';
    out += Field(fields[k]);
  }
  return out + "\r\n";
}

}  // namespace csv
