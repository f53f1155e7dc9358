// How long a client takes to show a large table: from the press of Connect in the admin client
// (a process of its own, client_driver, offscreen) to its table drawn with every row, against a
// bare GetAll of the same rows made by the same client right after (the baseline: the rows'
// transfer alone, which the window cannot beat). A stock client connected first keeps the part
// server running, so neither figure includes the server's start.
//
// Counters: figure and baseline in milliseconds, and their ratio. The 100k-row case always runs;
// the 1M-row one only with VANTORO_BENCH_LARGE=1 (scripts/bench.sh --large).
//
//   VANTORO_BUILD_DIR=build build/bench/client_grid_benchmark
// (without VANTORO_BUILD_DIR the build directory is taken from where the program lies).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/activation/testing/isolated_machine.h"
#include "tests/clients/client_machine.h"

namespace {

using activation::testing::ClientProcess;
using clientstest::ClientMachine;

constexpr int kWaitMs = 120000;

// The first number behind "ok " in an answer; a failure of the run otherwise.
int64_t Number(const std::string& answer, const std::string& what) {
  if (answer.rfind("ok ", 0) != 0) throw std::runtime_error(what + " answered '" + answer + "'");
  return std::stoll(answer.substr(3));
}

void BM_ConnectShowsEveryRow(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  try {
    ClientMachine machine;
    const std::string prepared = machine.PrepareGenerated(rows);
    if (!prepared.empty()) throw std::runtime_error(prepared);
    ClientProcess holder = machine.Stock();
    if (const std::string a = holder.Ask("do click btnConnect", kWaitMs); a != "done")
      throw std::runtime_error("the stock client's Connect answered '" + a + "'");
    const std::string expected = std::to_string(rows) + " parts";
    double figureMs = 0, baselineMs = 0;
    int rounds = 0;
    for (auto _ : state) {
      ClientProcess admin = machine.Admin();
      if (admin.Ask("connected", kWaitMs) != "no") throw std::runtime_error("the admin client did not start");
      const int64_t shown = Number(admin.Ask("click btnConnect", kWaitMs), "Connect");
      const std::string count = admin.Ask("count", kWaitMs);
      if (count.rfind(expected, 0) != 0) throw std::runtime_error("the table shows '" + count + "'");
      const std::string bare = admin.Ask("getall", kWaitMs);
      const int64_t getAll = Number(bare, "GetAll");
      if (bare.substr(bare.rfind(' ') + 1) != std::to_string(rows)) throw std::runtime_error("GetAll: " + bare);
      admin.CloseInput();
      state.SetIterationTime(static_cast<double>(shown) / 1e9);
      figureMs += static_cast<double>(shown) / 1e6;
      baselineMs += static_cast<double>(getAll) / 1e6;
      ++rounds;
    }
    holder.CloseInput();
    state.counters["figure"] = figureMs / rounds;
    state.counters["baseline"] = baselineMs / rounds;
    state.counters["ratio"] = baselineMs > 0 ? figureMs / baselineMs : 0;
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

BENCHMARK(BM_ConnectShowsEveryRow)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VANTORO_BUILD_DIR")) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      setenv("VANTORO_BUILD_DIR", std::filesystem::path(self).parent_path().parent_path().c_str(), 1);
    }
  }
  if (std::getenv("VANTORO_BENCH_LARGE"))
    benchmark::RegisterBenchmark("BM_ConnectShowsEveryRow", BM_ConnectShowsEveryRow)
        ->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
