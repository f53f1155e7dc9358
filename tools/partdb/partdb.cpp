// partdb: creates, lists, exports and imports the part server's table in the directory that the
// installation's settings name (server/Settings.h), the same way the server itself finds it, and
// prints the movement journal beside it.
//
//   partdb create [--sample]   write an empty Parts.dbf (or one with a dozen parts); never replaces one
//   partdb list                print every row, one JSON object per line
//   partdb history [PART]      print the movements, newest first, one JSON object per line
//   partdb export --csv [FILE] write every part as CSV
//   partdb import FILE [--dry-run | --straight]
//                              add or update the parts of a CSV file, all or nothing: through
//                              the running part server when it has an object, else into the file
//   partdb path                print the path of the table file
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/rpc/apartment.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/com/com_ptr.h"
#include "platform/com/exception.h"
#include "platform/settings/command_line.h"
#include "server/store/DataModule.h"
#include "server/store/Movements.h"
#include "server/store/Settings.h"
#include "platform/db/csv.h"

namespace {

// Goes to standard output with status 0 when asked for, and to standard error with status 2 when
// main finds no command that fits the words.
const char* kUsage =
    "Usage: partdb COMMAND\n"
    "\n"
    "Creates, lists, exports and imports the parts table of the part server, in the\n"
    "directory that the PATH setting of section [PartDB] in\n"
    "$XDG_CONFIG_HOME/vantoro/vantoro.conf names (default: $XDG_DATA_HOME/vantoro/data),\n"
    "and prints the movement journal Moves.dbf beside it.\n"
    "\n"
    "Commands:\n"
    "  create [--sample]  write an empty Parts.dbf, or one holding a dozen sample parts;\n"
    "                     the directory is created; an existing table is never replaced\n"
    "  list               print every part as one JSON object per line\n"
    "  history [PART]     print the movements of PART (of every part without one),\n"
    "                     newest first, as one JSON object per line\n"
    "  export --csv [FILE]\n"
    "                     write every part as CSV (RFC 4180, UTF-8, a header row naming\n"
    "                     the columns PARTNO,DESC,UNITPRICE,ONHAND,REORDER) to FILE or\n"
    "                     standard output\n"
    "  import FILE [--dry-run | --straight]\n"
    "                     add or update the parts of a CSV file (a header row names its\n"
    "                     columns; PARTNO is needed), all or nothing; through the running\n"
    "                     part server when it has an object, so its clients follow, else\n"
    "                     (or with --straight) straight into the table; errors name the\n"
    "                     line and the column; --dry-run checks the file and says what\n"
    "                     would change\n"
    "  path               print the path of the table file\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for a wrong command line.\n";

// The members stand in the column order of kColumns, which is also the order in which Create puts
// them into a row.
struct SamplePart {
  const char* partNumber;
  const char* description;
  double unitPrice;
  int32_t onHand;
  int32_t reorder;
};

// The tests expect twelve rows from list and compare the first one character by character, so a
// change here has to be made there too. No price has more than the four decimals that Price
// prints.
const SamplePart kSampleParts[] = {
    {"BLT-M6-20", "Hex bolt M6 x 20, zinc", 0.0825, 1200, 300},
    {"NUT-M6", "Hex nut M6, zinc", 0.0310, 2500, 500},
    {"WSH-M6", "Flat washer M6", 0.0150, 4000, 800},
    {"BRG-6204", "Ball bearing 6204-2RS", 3.4500, 85, 20},
    {"BLT-V-A42", "V-belt A42", 7.9900, 32, 10},
    {"GSK-110", "Pump gasket, 110 mm", 1.2750, 140, 40},
    {"SPR-C-12", "Compression spring 12 mm", 0.4400, 600, 150},
    {"FUS-5A", "Cartridge fuse 5 A", 0.2900, 350, 100},
    {"REL-24VDC", "Relay 24 V DC, DPDT", 11.5000, 18, 6},
    {"HOS-19-1M", "Coolant hose 19 mm, 1 m", 6.2000, 45, 12},
    {"FLT-OIL-7", "Oil filter cartridge", 9.8500, 27, 8},
    {"SWT-LIM-1", "Roller lever limit switch", 24.9000, 9, 3},
};

std::string TablePath(const std::string& dir) { return (std::filesystem::path(dir) / "Parts.dbf").string(); }

// The 8-bit text of the table as the UTF-8 that JSON is written in.
std::string Utf8(const std::string& ansiText) { return WideToUtf8(AnsiToWide(ansiText)); }

// Both bounds are inclusive, so 0 to 4 makes five elements. They hold the column numbers 0 to 4,
// and callers read the cells of a row by the same positions: 0 is PARTNO, 4 is REORDER.
OleVariant AllFields() {
  OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
  for (int32_t i = 0; i < 5; ++i) fields.PutElement(i, OleVariant(i));
  return fields;
}

// Works in the order check, directory, table, sample rows. What the database classes throw is left
// to main, which prints it and returns 1.
int Create(bool sample) {
  const std::string dir = PartDbPath();
  const std::string path = TablePath(dir);
  // The overload with an error code does not throw; if the path cannot be examined it answers
  // false and the steps below report the trouble.
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "partdb: %s already exists; it is left as it is\n", path.c_str());
    return 1;
  }
  // A directory that is already there is no error, so ec is set only when the path could not be
  // made.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "partdb: cannot create directory %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  {
    // The inner block destroys the table and the database object before TPartDM opens the same
    // directory for the sample rows. The columns come from TPartDM's own definition, so the new
    // file has the layout that class works with.
    TDatabase db;
    db.SetDatabaseName("PartDB");
    db.SetParam("PATH", dir);
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    table.CreateTable(TPartDM::TableDefinition());
  }
  if (sample) {
    TPartDM dm(dir);
    for (const auto& p : kSampleParts) {
      // The elements are variants because a row mixes text, a double and integers. Their order
      // must match AllFields, which is passed along with them.
      OleVariant values = OleVariant::CreateArray(0, 4, VT_VARIANT);
      values.PutElement(0, OleVariant(p.partNumber));
      values.PutElement(1, OleVariant(p.description));
      values.PutElement(2, OleVariant(p.unitPrice));
      values.PutElement(3, OleVariant(p.onHand));
      values.PutElement(4, OleVariant(p.reorder));
      dm.AddPart(AllFields(), values);
    }
  }
  std::printf("%s\n", path.c_str());
  return 0;
}

int List() {
  TPartDM dm;
  // For an empty table the high bound lies below the low one, so the loop does not run and nothing
  // is printed. The ordered JSON type keeps the keys in the order they are assigned, which the
  // tests compare as text.
  OleVariant rows = dm.GetAll(AllFields());
  for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k) {
    OleVariant row = rows.GetElement(k);
    // Written by the JSON library, so no number depends on the locale's decimal separator.
    nlohmann::ordered_json line;
    line["PARTNO"] = Utf8(row.GetElement(0).AsString());
    line["DESC"] = Utf8(row.GetElement(1).AsString());
    // Raw() reads the union member without any conversion, so the cell must really hold a double
    // here and a 32-bit integer in the two lines below.
    line["UNITPRICE"] = row.GetElement(2).Raw().dblVal;
    line["ONHAND"] = row.GetElement(3).Raw().lVal;
    line["REORDER"] = row.GetElement(4).Raw().lVal;
    // An indent of -1 keeps the object on one line and false leaves non-ASCII letters as UTF-8.
    // With replace, a byte sequence that is not valid UTF-8 becomes the replacement character; the
    // default handler would throw and end the listing midway.
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  }
  return 0;
}

std::string Text(const OleVariant& value) { return WideToUtf8(value.AsWideString()); }
// The wide string is a temporary that lives until the end of this return statement, so the view
// must not be kept beyond the constructor call.
OleVariant TextVariant(const std::string& utf8) { return OleVariant(std::u16string_view(Utf8ToWide(utf8))); }

// Prices with the column's four decimals, so that an import gives back the stored value.
std::string Price(double value) {
  char buf[64];
  // to_chars ignores the locale that main sets, so the decimal sign stays a point where printf
  // could write a comma. 24.9 becomes 24.9000 and 0.0825 stays 0.0825.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

std::string Json(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An empty part number asks for the movements of every part; main passes it when the command has
// no second word.
int History(const std::string& partNumber) {
  TPartDM dm;
  // Only read: a running server may be between the two halves of a change.
  TStockMovements journal(dm, false);
  for (const TMovement& m : journal.History(partNumber, 0)) {
    nlohmann::ordered_json line;
    line["ID"] = m.Id;
    line["TIME"] = m.Time;
    line["USER"] = m.User;
    line["MACHINE"] = m.Machine;
    line["PARTNO"] = m.PartNumber;
    line["KIND"] = m.ShownKind();
    line["FIELD"] = m.Field;
    line["OLD"] = m.OldValue;
    line["NEW"] = m.NewValue;
    // The key is left out when the number is zero, so a reader of these lines must treat UNDOES as
    // optional.
    if (m.Undoes != 0) line["UNDOES"] = m.Undoes;
    std::printf("%s\n", Json(line).c_str());
  }
  return 0;
}

// The position of a name is its column number: ReadImport turns a header name into its index here
// and compares that with the fn constants, and AllFields asks for the same numbers. Reordering the
// list would therefore put values into the wrong columns, besides changing the exported header.
const std::vector<std::string> kColumns = {"PARTNO", "DESC", "UNITPRICE", "ONHAND", "REORDER"};

// The whole text is built in memory before the target is opened, so a table that cannot be read
// leaves an existing file as it was.
int Export(const std::string& file) {
  TPartDM dm;
  OleVariant rows = dm.GetAll(AllFields());
  std::string out = csv::Line(kColumns);
  for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k) {
    OleVariant row = rows.GetElement(k);
    out += csv::Line({Text(row.GetElement(0)), Text(row.GetElement(1)), Price(row.GetElement(2).Raw().dblVal),
                      std::to_string(row.GetElement(3).Raw().lVal), std::to_string(row.GetElement(4).Raw().lVal)});
  }
  if (file.empty() || file == "-") {
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // Binary mode passes on the line ends from csv::Line unchanged; trunc drops the former content
  // of the file.
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << out;
  // Closing writes out what is still buffered, so testing the stream afterwards also catches an
  // error that shows up only then, such as a full disk. A failed open ends in the same test,
  // because the stream stays in its failed state.
  stream.close();
  if (!stream) {
    std::fprintf(stderr, "partdb: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}

// A CSV file read into the contract's field array and rows, each row remembering its line.
struct ImportFile {
  // Column numbers in the order of the file's header, which need not be the table's order. The
  // cells of each row follow the same order.
  OleVariant fields;
  OleVariant rows;
  // Runs in step with rows and numbers: lines[r] is the file line and numbers[r] the part number
  // of row r, so the three must be extended together.
  std::vector<int> lines;
  std::vector<std::string> numbers;
};

[[noreturn]] void Refuse(const std::string& file, int line, int column, const std::string& header,
                         const std::string& message) {
  throw Exception(file + ": line " + std::to_string(line) + ", column " + std::to_string(column) +
                  (header.empty() ? "" : " (" + header + ")") + ": " + message);
}

// Reads, checks and converts the entire file before the caller touches the table. Any problem
// leaves as an exception, so a file refused here has changed nothing.
ImportFile ReadImport(const std::string& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw Exception("cannot read " + file);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  std::vector<csv::Record> records;
  try {
    records = csv::Parse(buffer.str());
  } catch (const csv::Error& e) {
    // The parser's text has a lead-in that ends at the first ": "; it is cut off because Refuse
    // writes the position itself.
    Refuse(file, e.line(), e.column(), "", std::string(e.what()).substr(std::string(e.what()).find(": ") + 2));
  }
  if (records.empty()) throw Exception(file + ": the file has no header row");
  const csv::Record& header = records.front();
  // Maps a position in the file to a column number: the header "desc,PartNo" gives 1, 0.
  std::vector<int32_t> numbers;
  for (size_t c = 0; c < header.fields.size(); ++c) {
    std::string name;
    // Upper case on both sides makes header names independent of letter case. The cast matters
    // because toupper is undefined for negative values, which a plain char can hold for bytes
    // above 127.
    for (char ch : header.fields[c]) name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    int32_t number = -1;
    for (size_t k = 0; k < kColumns.size(); ++k)
      if (name == kColumns[k]) number = static_cast<int32_t>(k);
    if (number < 0)
      Refuse(file, header.line, static_cast<int>(c) + 1, header.fields[c],
             "no such column; the columns are PARTNO, DESC, UNITPRICE, ONHAND and REORDER");
    // The list holds only the columns before this one, so a match is a repetition. For
    // PARTNO,DESC,PARTNO the message names column 3 and points back to column 1.
    for (size_t k = 0; k < numbers.size(); ++k)
      if (numbers[k] == number)
        Refuse(file, header.line, static_cast<int>(c) + 1, header.fields[c],
               "the column is named twice (also column " + std::to_string(k + 1) + ")");
    numbers.push_back(number);
  }
  // This is the place of PARTNO within the file, not its column number: with the header
  // DESC,PARTNO it is 1.
  int numberColumn = -1;
  for (size_t k = 0; k < numbers.size(); ++k)
    if (numbers[k] == fnPartNumber) numberColumn = static_cast<int>(k);
  if (numberColumn < 0) Refuse(file, header.line, 1, "", "the header names no PARTNO column");

  ImportFile result;
  // The upper bound is inclusive, hence the minus one. There is at least one column here, because
  // PARTNO has been found.
  result.fields = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
  for (size_t k = 0; k < numbers.size(); ++k) result.fields.PutElement(static_cast<LONG>(k), OleVariant(numbers[k]));
  // One is taken off for the header and one for the inclusive bound: four records hold three rows,
  // numbered 0 to 2.
  result.rows = OleVariant::CreateArray(0, static_cast<LONG>(records.size()) - 2, VT_VARIANT);
  for (size_t r = 1; r < records.size(); ++r) {
    const csv::Record& record = records[r];
    // Has to come before the loop over the cells, which indexes the record by the header's length.
    // The column reported is the first one without a partner: three fields under a header of two
    // give column 3, one field gives column 2.
    if (record.fields.size() != numbers.size())
      Refuse(file, record.line, static_cast<int>(std::min(record.fields.size(), numbers.size())) + 1, "",
             "the row has " + std::to_string(record.fields.size()) + " fields, the header " +
                 std::to_string(numbers.size()));
    OleVariant row = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
    for (size_t c = 0; c < numbers.size(); ++c) {
      const std::string& value = record.fields[c];
      const std::string& column = kColumns[numbers[c]];
      const int at = static_cast<int>(c) + 1;
      switch (numbers[c]) {
        // An empty cell passes the check and keeps the 0 set here. The parser takes a decimal
        // point whatever the locale, and comparing end with the end of the cell refuses trailing
        // characters as in "5x". Since it also accepts words such as "inf" and "nan", the finite
        // test is needed as well. 1e30 passes here and is left to the store to judge.
        case fnUnitPrice: {
          double number = 0;
          auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
          if (!value.empty() && (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(number)))
            Refuse(file, record.line, at, column, "'" + value + "' is no number");
          row.PutElement(static_cast<LONG>(c), OleVariant(number));
          break;
        }
        case fnOnHand:
        case fnReorder: {
          // Empty means 0 here too. A number outside 32 bits, such as 2147483648, sets ec, and
          // "5.0" is refused because parsing stops at the point.
          int32_t number = 0;
          auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
          if (!value.empty() && (ec != std::errc() || end != value.data() + value.size()))
            Refuse(file, record.line, at, column, "'" + value + "' is no whole number of 32 bits");
          row.PutElement(static_cast<LONG>(c), OleVariant(number));
          break;
        }
        default:
          row.PutElement(static_cast<LONG>(c), TextVariant(value));
          break;
      }
    }
    // Record 0 is the header, so record r becomes row r - 1.
    result.rows.PutElement(static_cast<LONG>(r - 1), row);
    // Compares with the earlier rows only, since this row's number is added further down; adding
    // it first would make each row its own duplicate. The comparison is exact, letter case
    // included.
    for (size_t k = 0; k < result.numbers.size(); ++k)
      if (result.numbers[k] == record.fields[numberColumn])
        Refuse(file, record.line, numberColumn + 1, "PARTNO",
               "part number " + result.numbers[k] + " is also on line " + std::to_string(result.lines[k]));
    // The line comes from the record and is not counted from r, because a quoted CSV field may
    // contain line breaks and so stretch over several lines.
    result.lines.push_back(record.line);
    result.numbers.push_back(record.fields[numberColumn]);
  }
  return result;
}

// A refusal of the import names its row by index ("Row 3..."); the user knows the line.
std::string WithLines(const std::string& file, const ImportFile& import, const std::string& message) {
  // Messages that do not start with a row index get the file name in front and are otherwise left
  // alone.
  if (message.rfind("Row ", 0) != 0) return file + ": " + message;
  size_t end = 4;
  while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
  const size_t row = std::stoul(message.substr(4, end - 4));
  if (row >= import.lines.size()) return file + ": " + message;
  std::string rest = message.substr(end);
  // The lead-in ", field " has eight characters and is reduced to a comma and a space, so ", field
  // X: ..." reads ", X: ...".
  if (rest.rfind(", field ", 0) == 0) rest = ", " + rest.substr(8);
  return file + ": line " + std::to_string(import.lines[row]) + rest;
}

// The running part server's object, when one is registered as running; null otherwise.
ComPtr<IPartServer2> RunningServer() {
  // COM must be initialized on this thread first, which Import does. A lookup that fails and an
  // object without IPartServer2 both give null, and Import then writes to the table file itself.
  ComPtr<IUnknown> running;
  if (FAILED(GetActiveObject(CLSID_PartServer, nullptr, running.put())) || !running) return nullptr;
  ComPtr<IPartServer2> server;
  if (FAILED(running->QueryInterface(IID_IPartServer2, server.put_void()))) return nullptr;
  return server;
}

std::string Rows(size_t count) { return std::to_string(count) + (count == 1 ? " row" : " rows"); }

int Import(const std::string& file, bool dryRun, bool straight) {
  // Parsing comes first, so a malformed file is refused before COM or the table is involved.
  ImportFile import = ReadImport(file);
  if (dryRun) {
    TPartDM dm;
    int added = 0, updated = 0, unchanged = 0;
    for (size_t r = 0; r < import.numbers.size(); ++r) {
      const std::string& number = import.numbers[r];
      // The part is fetched with the file's own field list, so cell c of the stored row and cell c
      // of the file's row are the same column. An answer that is no array counts as a part not in
      // the table yet.
      OleVariant was = dm.GetPart(number, import.fields);
      if (!was.IsArray()) {
        ++added;
        continue;
      }
      OleVariant row = import.rows.GetElement(static_cast<LONG>(r));
      bool same = true;
      for (LONG c = was.LowBound(); c <= was.HighBound(); ++c) {
        const OleVariant a = was.GetElement(c), b = row.GetElement(c);
        // The stored cell's type picks the comparison, text as text and anything else as numbers.
        // Columns that the file does not name are not fetched and so cannot turn a part into an
        // update.
        if (a.Type() == VT_BSTR ? Text(a) != Text(b) : a.AsDouble() != b.AsDouble()) same = false;
      }
      same ? ++unchanged : ++updated;
    }
    std::printf("%s: %d to add, %d to update, %d unchanged; nothing was written\n", file.c_str(), added, updated,
                unchanged);
    return 0;
  }
  // COM serves only the search for a running server and the call to it, so --straight skips this
  // and the matching CoUninitialize at the end.
  if (!straight) CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 0;
  // The pointer belongs to the if statement and is released when that ends, before CoUninitialize;
  // a COM interface must not be released after it.
  if (ComPtr<IPartServer2> server = straight ? nullptr : RunningServer()) {
    const HRESULT hr = server->ImportParts(import.fields.Raw(), import.rows.Raw());
    if (FAILED(hr)) {
      ComPtr<IErrorInfo> info;
      std::string message = HResultHex(hr);
      // The test is for S_OK because GetErrorInfo answers S_FALSE, also a success code, when no
      // error object is set. In that case the hexadecimal HRESULT stays as the message.
      if (GetErrorInfo(0, info.put()) == S_OK && info) message = ReadErrorInfo(info.get()).description;
      std::fprintf(stderr, "partdb: %s\n", WithLines(file, import, message).c_str());
      status = 1;
    } else {
      std::printf("%s: %s imported through the running part server\n", file.c_str(), Rows(import.lines.size()).c_str());
    }
  } else {
    TPartDM dm;
    TStockMovements journal(dm);
    // Caught here and not left to main, so that a row index in the message can be turned into a
    // line and CoUninitialize below still runs.
    try {
      journal.Import(import.fields, import.rows);
      std::printf("%s: %s imported into %s\n", file.c_str(), Rows(import.lines.size()).c_str(),
                  TablePath(PartDbPath()).c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "partdb: %s\n", WithLines(file, import, e.what()).c_str());
      status = 1;
    }
  }
  if (!straight) CoUninitialize();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes over the user's locale, which can change the decimal sign in printf. That is why prices
  // are written by the JSON library and by to_chars.
  std::setlocale(LC_ALL, "");
  settings::ToolCommandLine line("partdb", kUsage);
  std::vector<std::string> args;
  bool sample = false;
  bool csvFormat = false;
  bool dryRun = false;
  bool straight = false;
  line.app().add_flag("--sample", sample);
  line.app().add_flag("--straight", straight);
  line.app().add_flag("--csv", csvFormat);
  line.app().add_flag("--dry-run", dryRun);
  line.app().add_option("words", args);
  // The flags and words must be registered before this call, which fills the variables bound
  // above. A returned value ends the program with that status.
  if (std::optional<int> done = line.Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (args.size() == 1 && args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (sample && !(args.size() == 1 && args[0] == "create")) return line.Refuse("--sample goes with create only", std::cerr);
  // Without words the command is empty and matches nothing below, so the run ends with the usage
  // text and status 2.
  const std::string command = args.empty() ? "" : args[0];
  if (csvFormat && command != "export") return line.Refuse("--csv goes with export only", std::cerr);
  // These checks run before any command starts, so an option given to the wrong command is refused
  // before a file is opened.
  if ((dryRun || straight) && command != "import")
    return line.Refuse(std::string(dryRun ? "--dry-run" : "--straight") + " goes with import only", std::cerr);
  if (dryRun && straight) return line.Refuse("--dry-run writes nothing, so --straight cannot go with it", std::cerr);
  if (command == "export" && !csvFormat) return line.Refuse("export needs --csv (the one format it writes)", std::cerr);
  try {
    // Each condition also checks the number of words, so a known command with too many or too few
    // falls through to the usage text at the end.
    if (command == "history" && args.size() <= 2) return History(args.size() == 2 ? args[1] : "");
    if (command == "export" && args.size() <= 2) return Export(args.size() == 2 ? args[1] : "");
    if (command == "import" && args.size() == 2) return Import(args[1], dryRun, straight);
    if (args.size() == 1 && args[0] == "create") return Create(sample);
    if (args.size() == 1 && args[0] == "list") return List();
    // Works out the path from the settings without opening the table, so it answers even before
    // create has been run.
    if (args.size() == 1 && args[0] == "path") {
      std::printf("%s\n", TablePath(PartDbPath()).c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    // Errors from the database classes and the refusals of ReadImport arrive here, and the text
    // thrown is what the user sees.
    std::fprintf(stderr, "partdb: %s\n", e.what());
    return 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
