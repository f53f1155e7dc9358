// Lookups and durable posts of the parts store, each against a baseline measured in the same
// iterations, reported as the counters figure and baseline (microseconds) and their ratio:
//
//   BM_GetPartLastOfMillion   GetPart of the last of 1,000,000 rows / of the first row
//   BM_UsePartLastOfMillion   UsePart of the last of 1,000,000 rows / of the first row
//   BM_DurablePost            UsePart on a table of 1,000 rows / one pwrite of a record and one
//                             fdatasync of a file in the same directory
//
// The tables are written directly (building them through posts would take minutes) into a
// temporary directory beside the others of the system's benchmarks, removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/db/dbf_format.h"
#include "server/store/DataModule.h"

namespace {

std::string Pad(const std::string& text, size_t width, bool right) {
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

std::string BenchDir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-bench-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  return dir;
}

// A directory holding Parts.dbf with rows P0 .. P<rows-1>, each with plenty of stock.
std::string TableOf(int rows) {
  const std::string dir = BenchDir() + "/" + std::to_string(rows);
  if (std::filesystem::exists(dir + "/Parts.dbf")) return dir;
  std::filesystem::create_directories(dir);
  std::vector<dbf::Column> columns;
  for (const auto& def : TPartDM::TableDefinition())
    columns.push_back({def.Name, def.DataType == TFieldType::ftString ? 'C' : 'N', def.Size, def.Precision, 0});
  auto header = dbf::NewHeader(columns, 3).value();
  header.fixed.recordCount = static_cast<uint32_t>(rows);
  std::vector<uint8_t> bytes = dbf::SerializeHeader(header);
  bytes.reserve(bytes.size() + static_cast<size_t>(rows) * header.fixed.recordLength + 1);
  for (int i = 0; i < rows; ++i) {
    std::string r = std::string(" ") + Pad(std::string("P").append(std::to_string(i)), 12, false) +
                    Pad(std::string("Part number ").append(std::to_string(i)), 25, false) +
                    Pad(std::to_string(i % 1000) + ".2500", 19, true) + Pad("1000000000", 11, true) +
                    Pad("10", 11, true);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  bytes.push_back(dbf::kEndOfFile);
  std::ofstream(dir + "/Parts.dbf", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A table at rest: its pages on disk, so no write-back of the new file runs under the figures.
  const int fd = open((dir + "/Parts.dbf").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return dir;
}

OleVariant AllFields() {
  OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
  for (int32_t i = 0; i < 5; ++i) fields.PutElement(i, OleVariant(i));
  return fields;
}

// Times figure and baseline alternately in each iteration and reports both and their ratio.
void Compare(benchmark::State& state, const std::function<void()>& figure, const std::function<void()>& baseline) {
  using Clock = std::chrono::steady_clock;
  double figureSeconds = 0, baselineSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    figure();
    auto t1 = Clock::now();
    baseline();
    auto t2 = Clock::now();
    figureSeconds += std::chrono::duration<double>(t1 - t0).count();
    baselineSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || baselineSeconds <= 0) return;
  state.counters["figure"] = figureSeconds / n * 1e6;
  state.counters["baseline"] = baselineSeconds / n * 1e6;
  state.counters["ratio"] = figureSeconds / baselineSeconds;
}

const int kMillion = 1000000;

void BM_GetPartLastOfMillion(benchmark::State& state) {
  TPartDM dm(TableOf(kMillion));
  const OleVariant fields = AllFields();
  const std::string last = "P" + std::to_string(kMillion - 1);
  // The index is built by the first lookup; the figure is that of the lookups after it.
  dm.GetPart("P0", fields);
  Compare(
      state,
      [&] {
        if (dm.GetPart(last, fields).IsEmpty()) state.SkipWithError("the last row was not found");
      },
      [&] {
        if (dm.GetPart("P0", fields).IsEmpty()) state.SkipWithError("the first row was not found");
      });
}

void BM_UsePartLastOfMillion(benchmark::State& state) {
  TPartDM dm(TableOf(kMillion));
  const std::string last = "P" + std::to_string(kMillion - 1);
  dm.UsePart("P0", 1);
  Compare(state, [&] { dm.UsePart(last, 1); }, [&] { dm.UsePart("P0", 1); });
}

void BM_DurablePost(benchmark::State& state) {
  const std::string dir = TableOf(1000);
  TPartDM dm(dir);
  const int fd = open((dir + "/raw.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::vector<char> record(79, ' ');
  dm.UsePart("P500", 1);
  Compare(
      state, [&] { dm.UsePart("P500", 1); },
      [&] {
        if (pwrite(fd, record.data(), record.size(), 0) < 0 || fdatasync(fd) != 0)
          state.SkipWithError("the baseline write failed");
      });
  close(fd);
}
BENCHMARK(BM_DurablePost)->Unit(benchmark::kMicrosecond);

// The million-row tables take a while to write: they run only when the slow group is asked for.
const bool g_largeRegistered = [] {
  if (!std::getenv("VANTORO_BENCH_LARGE")) return false;
  benchmark::RegisterBenchmark("BM_GetPartLastOfMillion", BM_GetPartLastOfMillion)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_UsePartLastOfMillion", BM_UsePartLastOfMillion)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // Each benchmark reports its own figure, baseline and ratio; the default reporters keep
  // --benchmark_format (scripts/bench.sh reads JSON).
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int rc = 0;
  std::filesystem::remove_all(BenchDir());
  return rc;
}
