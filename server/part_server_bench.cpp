// GetAll across processes against the real part server, started by COM in an isolated machine
// over a table written for the run. Each benchmark reports the counters `figure`, `baseline` and
// `ratio` (figure / baseline) that scripts/bench_goals.tsv states its goals in:
//
//   BM_GetAllVsLocalScan/100000      GetAll of every row, 5 fields, from this process (ms)
//                                    against a local scan of the same file with the engine's own
//                                    reader: open the table, read the five fields of every row (ms)
// The last three run only with VANTORO_BENCH_LARGE=1 (the `large` group):
//
//   BM_GetAllWhole/N                 rows received / rows in the table (1 when the whole table
//                                    arrives); the time is that of the call
//   BM_ServerMemoryAfterGetAll/N     the server's resident memory after the call / before it (MB)
//   BM_ServerPeakOfGetAll/N          the server's peak resident memory / the table's file size (MB)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/automation/ole_variant.h"
#include "platform/com/com_ptr.h"
#include "server/large_table_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

OleVariant AllFields() {
  OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
  for (int32_t i = 0; i < 5; ++i) fields.PutElement(i, OleVariant(i));
  return fields;
}

// A machine with a part server over `rows` rows, and one object of it.
class ServerRun {
 public:
  explicit ServerRun(int rows) {
    error_ = machine_.Begin();
    if (!error_.empty()) return;
    setenv("VANTORO_CALL_TIMEOUT_MS", "600000", 1);
    error_ = large_table::PreparePartServer(machine_, rows, &fileBytes_);
    if (!error_.empty()) return;
    if (FAILED(CoCreateInstance(CLSID_PartServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IPartServer, server_.put_void()))) {
      error_ = "cannot activate the part server";
      return;
    }
    const std::vector<pid_t> pids = machine_.ProcessesOf(activation::testing::IsolatedMachine::BuildProgram("vantoro"));
    if (pids.size() != 1) {
      error_ = "no single part server process";
      return;
    }
    pid_ = pids[0];
    machine_.Track(pid_);
    // A first small call, so that what the server holds for any call is there before.
    OleVariant one;
    server_->GetPart(BStr(u"P1").get(), AllFields().Raw(), one.Put());
  }
  ~ServerRun() {
    server_ = nullptr;
    if (pid_ > 0) activation::testing::IsolatedMachine::WaitForExit(pid_, 5000);
    machine_.End();
  }

  const std::string& error() const { return error_; }
  IPartServer* server() const { return server_.get(); }
  pid_t pid() const { return pid_; }
  double fileMb() const { return static_cast<double>(fileBytes_) / (1024.0 * 1024.0); }
  std::string dir() const { return machine_.root() + "/parts"; }

 private:
  activation::testing::IsolatedMachine machine_;
  std::string error_;
  size_t fileBytes_ = 0;
  ComPtr<IPartServer> server_;
  pid_t pid_ = -1;
};

// Every row of the table through the engine's own reader, as a local program scans the file.
double LocalScanMs(const std::string& dir, int rows) {
  const auto start = Clock::now();
  TPartDM dm(dir);
  int seen = 0;
  double sum = 0;
  dm.tblParts.First();
  while (!dm.tblParts.Eof()) {
    sum += static_cast<double>(dm.tblPartsPARTNO.AsString().size() + dm.tblPartsDESC.AsString().size()) +
           dm.tblPartsUNITPRICE.AsFloat() + dm.tblPartsONHAND.AsInteger() + dm.tblPartsREORDER.AsInteger();
    ++seen;
    dm.tblParts.Next();
  }
  benchmark::DoNotOptimize(sum);
  return seen == rows ? Ms(Clock::now() - start) : -1;
}

void BM_GetAllVsLocalScan(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ServerRun run(rows);
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  const OleVariant fields = AllFields();
  double figure = 0, baseline = 0;
  for (auto _ : state) {
    OleVariant result;
    const auto start = Clock::now();
    HRESULT hr = run.server()->GetAll(fields.Raw(), result.Put());
    result = OleVariant();
    const double ms = Ms(Clock::now() - start);
    if (FAILED(hr)) return state.SkipWithError("GetAll failed");
    const double scan = LocalScanMs(run.dir(), rows);
    if (scan < 0) return state.SkipWithError("the local scan did not see every row");
    figure += ms;
    baseline += scan;
    state.SetIterationTime(ms / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["figure"] = figure / n;
  state.counters["baseline"] = baseline / n;
  state.counters["ratio"] = figure / baseline;
}
BENCHMARK(BM_GetAllVsLocalScan)->Arg(100000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetAllWhole(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ServerRun run(rows);
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  const OleVariant fields = AllFields();
  double received = 0;
  for (auto _ : state) {
    OleVariant result;
    HRESULT hr = run.server()->GetAll(fields.Raw(), result.Put());
    received = SUCCEEDED(hr) ? static_cast<double>(result.HighBound() - result.LowBound() + 1) : 0;
  }
  state.counters["figure"] = received;
  state.counters["baseline"] = rows;
  state.counters["ratio"] = received / rows;
}

void BM_ServerMemoryAfterGetAll(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ServerRun run(rows);
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  const OleVariant fields = AllFields();
  const large_table::Memory before = large_table::MemoryOf(run.pid());
  large_table::Memory after;
  for (auto _ : state) {
    OleVariant result;
    if (FAILED(run.server()->GetAll(fields.Raw(), result.Put()))) return state.SkipWithError("GetAll failed");
    result = OleVariant();
    after = large_table::MemoryOf(run.pid());
  }
  state.counters["figure"] = after.residentMb;
  state.counters["baseline"] = before.residentMb;
  state.counters["ratio"] = after.residentMb / before.residentMb;
}

void BM_ServerPeakOfGetAll(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ServerRun run(rows);
  if (!run.error().empty()) return state.SkipWithError(run.error().c_str());
  const OleVariant fields = AllFields();
  large_table::Memory after;
  for (auto _ : state) {
    OleVariant result;
    if (FAILED(run.server()->GetAll(fields.Raw(), result.Put()))) return state.SkipWithError("GetAll failed");
    after = large_table::MemoryOf(run.pid());
  }
  state.counters["figure"] = after.peakMb;
  state.counters["baseline"] = run.fileMb();
  state.counters["ratio"] = after.peakMb / run.fileMb();
}
}  // namespace

int main(int argc, char** argv) {
  // The million-row cases take seconds each: they run only when asked for (bench.sh --large).
  const char* large = std::getenv("VANTORO_BENCH_LARGE");
  if (large && std::string(large) == "1") {
    benchmark::RegisterBenchmark("BM_GetAllWhole", BM_GetAllWhole)
        ->Arg(1000000)
        ->Arg(5000000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ServerMemoryAfterGetAll", BM_ServerMemoryAfterGetAll)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ServerPeakOfGetAll", BM_ServerPeakOfGetAll)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
