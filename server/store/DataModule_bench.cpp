// GetAll over 100,000 rows against a plain read of the same file's bytes, in one binary; the
// ratio is what the speed goal is stated in.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/db/dbf_format.h"
#include "platform/db/testing/bench_ratio.h"
#include "server/store/DataModule.h"

namespace {

const int kRows = 100000;

// Text must not be longer than width, since the unsigned subtraction would wrap; the longest texts
// here, "P99999" and "Part number 99999", fit their 12 and 25.
std::string Pad(const std::string& text, size_t width, bool right) {
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

// The static is initialised by the first call, which writes the table; later calls return the same
// path, so both benchmarks read one file and main removes it.
std::string TableDir() {
  static std::string dir = [] {
    // A named, writable string is needed because mkdtemp replaces the X's in place.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-bench-XXXXXX").string();
    std::string d = mkdtemp(pattern.data());
    std::vector<dbf::Column> columns;
    for (const auto& def : TPartDM::TableDefinition())
      columns.push_back({def.Name, def.DataType == TFieldType::ftString ? 'C' : 'N', def.Size, def.Precision, 0});
    auto header = dbf::NewHeader(columns, 3).value();
    header.fixed.recordCount = kRows;
    std::vector<uint8_t> bytes = dbf::SerializeHeader(header);
    for (int i = 0; i < kRows; ++i) {
      // A record is a blank (the mark of a row not deleted) and the five columns at their defined
      // widths, 1+12+25+19+11+11 = 79 bytes. Row 1234 holds P1234, Part number 1234, 234.2500, 234
      // and 10.
      std::string r = std::string(" ") + Pad(std::string("P").append(std::to_string(i)), 12, false) +
                      Pad(std::string("Part number ").append(std::to_string(i)), 25, false) +
                      Pad(std::to_string(i % 1000) + ".2500", 19, true) + Pad(std::to_string(i % 500), 11, true) +
                      Pad("10", 11, true);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    bytes.push_back(dbf::kEndOfFile);
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(d + "/Parts.dbf", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return d;
  }();
  return dir;
}

OleVariant AllFields() {
  OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
  for (int32_t i = 0; i < 5; ++i) fields.PutElement(i, OleVariant(i));
  return fields;
}

void BM_GetAll(benchmark::State& state) {
  // Opening the table stays outside the timed loop.
  TPartDM dm(TableDir());
  OleVariant fields = AllFields();
  for (auto _ : state) {
    OleVariant rows = dm.GetAll(fields);
    // The array starts at 0, so 100,000 rows end at 99,999.
    if (rows.HighBound() != kRows - 1) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_GetAll)->Unit(benchmark::kMillisecond);

void BM_ReadFileBytes(benchmark::State& state) {
  const std::string path = TableDir() + "/Parts.dbf";
  std::vector<char> bytes(std::filesystem::file_size(path));
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    benchmark::DoNotOptimize(n);
  }
  // Counting rows rather than bytes gives a rate comparable with BM_GetAll's.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = benchratio::Main(argc, argv, {{"BM_GetAll", "BM_ReadFileBytes"}});
  std::filesystem::remove_all(TableDir());
  return rc;
}
