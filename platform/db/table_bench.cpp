// Engine benchmarks, each against a baseline in the same binary:
//   locating the last of 100,000 rows against a plain scan of the file's bytes for the key;
//   appending rows with the durability policy on (two flushes per post) against writing the same
//   record with one flush, the least a durable append can cost.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/dbf_format.h"
#include "platform/db/table.h"
#include "platform/db/testing/bench_ratio.h"

namespace {

// The key looked up is that of row kRows - 1, "P99999", so the table must hold at least one row.
const int kRows = 100000;

// The directory is made on the first call and shared by the whole process; mkdtemp fills in the
// X's of pattern in place. main removes it with everything in it.
std::string BenchDir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-bench-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  return dir;
}

// With right set, the blanks go in front and the text ends at the column's right edge. text must
// not be longer than width: the subtraction is unsigned and would wrap.
std::string Pad(const std::string& text, size_t width, bool right) {
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

// Writes a parts table of n rows directly (building it through posts would take minutes).
void WriteParts(const std::string& path, int n) {
  auto header = dbf::NewHeader({{"PARTNO", 'C', 12, 0, 0},
                                {"DESC", 'C', 25, 0, 0},
                                {"UNITPRICE", 'N', 19, 4, 0},
                                {"ONHAND", 'N', 11, 0, 0},
                                {"REORDER", 'N', 11, 0, 0}},
                               3)
                    .value();
  // The count has to be in the header before it is serialised, since the records are appended
  // behind those bytes.
  header.fixed.recordCount = static_cast<uint32_t>(n);
  std::vector<uint8_t> bytes = dbf::SerializeHeader(header);
  for (int i = 0; i < n; ++i) {
    // One record is the flag byte ' ' (live) and the columns in header order without separators: 1
    // + 12 + 25 + 19 + 11 + 11 = 79 bytes. Row 1234 gets "P1234", price 234.2500 and stock 234. A
    // width changed here must change in NewHeader too.
    std::string r = std::string(" ") + Pad(std::string("P").append(std::to_string(i)), 12, false) +
                    Pad(std::string("Part number ").append(std::to_string(i)), 25, false) +
                    Pad(std::to_string(i % 1000) + ".2500", 19, true) + Pad(std::to_string(i % 500), 11, true) +
                    Pad("10", 11, true);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  bytes.push_back(dbf::kEndOfFile);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// db is declared before table, so it is destroyed after it: the table needs its database while
// open. The caller opens the table.
struct Opened {
  TDatabase db;
  TTable table;
  explicit Opened(const std::string& dir) {
    db.SetDatabaseName("Bench");
    db.SetParam("PATH", dir);
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
  }
};

// Written once, by whichever lookup benchmark runs first and outside its timed loop; both then
// read the same file.
std::string BigTable() {
  static std::string dir = [] {
    std::string d = BenchDir() + "/big";
    std::filesystem::create_directories(d);
    WriteParts(d + "/Parts.dbf", kRows);
    return d;
  }();
  return dir;
}

void BM_LocateLastRow(benchmark::State& state) {
  Opened t(BigTable());
  t.table.Open();
  const std::string key = std::string("P").append(std::to_string(kRows - 1));
  // The first pass also builds the index on PARTNO; later passes find it in memory.
  for (auto _ : state) {
    bool found = t.table.Locate("PARTNO", key);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LocateLastRow)->Unit(benchmark::kMillisecond);

void BM_ScanFileBytesForKey(benchmark::State& state) {
  const std::string path = BigTable() + "/Parts.dbf";
  // The leading blank is the record's flag byte and the trailing one the column's padding, so only
  // a whole value in a live record matches.
  const std::string key = " P" + std::to_string(kRows - 1) + " ";
  std::vector<char> bytes(std::filesystem::file_size(path));
  // Opening and reading the file are timed with the search, while the buffer is allocated once
  // beforehand.
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    const void* it = memmem(bytes.data(), static_cast<size_t>(n), key.data(), key.size());
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_ScanFileBytesForKey)->Unit(benchmark::kMillisecond);

void BM_AppendDurable(benchmark::State& state) {
  const std::string dir = BenchDir() + "/append";
  // The benchmark library may call this function several times with different iteration counts;
  // each call starts from an empty table.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  WriteParts(dir + "/Parts.dbf", 0);
  Opened t(dir);
  t.table.Open();
  int i = 0;
  for (auto _ : state) {
    t.table.Append();
    // i++ makes part numbers unique, and the stock below sees the raised value: the first row is
    // "A0" with 1.
    t.table.FieldByName("PARTNO").SetAsString(std::string("A").append(std::to_string(i++)));
    t.table.FieldByName("UNITPRICE").SetAsFloat(1.5);
    t.table.FieldByName("ONHAND").SetAsInteger(i);
    t.table.Post();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendDurable)->Unit(benchmark::kMicrosecond);

void BM_WriteRecordWithOneFlush(benchmark::State& state) {
  const std::string path = BenchDir() + "/raw.bin";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<char> record(80, ' ');
  off_t at = 0;
  for (auto _ : state) {
    if (pwrite(fd, record.data(), record.size(), at) < 0) state.SkipWithError("write failed");
    fdatasync(fd);
    // Each write extends the file, as an append does, so the flush has to cover the new file size
    // as well.
    at += static_cast<off_t>(record.size());
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRecordWithOneFlush)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names the measured benchmark first and its baseline second.
  int rc = benchratio::Main(
      argc, argv, {{"BM_LocateLastRow", "BM_ScanFileBytesForKey"}, {"BM_AppendDurable", "BM_WriteRecordWithOneFlush"}});
  // The benchmarks' tables are locals and closed by now; rc is kept so that the cleanup runs
  // whatever the outcome.
  std::filesystem::remove_all(BenchDir());
  return rc;
}
