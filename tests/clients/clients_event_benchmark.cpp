// How long a change made by one client takes to reach the grids of N other clients, each a
// process of its own (client_driver, offscreen), against N round trips of a bare call made by
// the changing client in the same run.
//
// One iteration: every watching client arms itself on the price cell of part A-1 for a new text;
// the changing client calls ModifyPart for that price directly (no dialog) and reports when the
// call began; each watcher reports, by CLOCK_MONOTONIC, the moment its cell took the new text.
// The time of the iteration is the latest of those moments minus the start. The server calls
// every sink of the object before ModifyPart returns, one after the other, so the time grows
// with N; the baseline is N calls of GetPart for a part that does not exist, each one round
// trip from the changing client to the server and back. The counter "ratio" is the change's
// time over the baseline's.
//
//   VANTORO_BUILD_DIR=build build/bench/clients_event_benchmark
// (without VANTORO_BUILD_DIR the build directory is taken from where the program lies).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "tests/clients/client_machine.h"

namespace {

using activation::testing::ClientProcess;
using clientstest::ClientMachine;

// The number behind "ok " in an answer; a failure of the run otherwise.
int64_t Number(const std::string& answer, const std::string& what) {
  if (answer.rfind("ok ", 0) != 0) throw std::runtime_error(what + " answered '" + answer + "'");
  return std::stoll(answer.substr(3));
}

void Expect(const std::string& answer, const std::string& wanted, const std::string& what) {
  if (answer != wanted) throw std::runtime_error(what + " answered '" + answer + "', not '" + wanted + "'");
}

void BM_ChangeReachesOtherClients(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  try {
    ClientMachine machine;
    const std::string prepared = machine.Prepare(clientstest::ThreeParts());
    if (!prepared.empty()) throw std::runtime_error(prepared);
    ClientProcess changer = machine.Admin();
    Expect(changer.Ask("do click btnConnect"), "done", "the changing client's Connect");
    std::vector<ClientProcess> others;
    others.reserve(static_cast<size_t>(watchers));
    for (int i = 0; i < watchers; ++i) {
      others.push_back(machine.Stock());
      Expect(others.back().Ask("do click btnConnect"), "done", "a watching client's Connect");
    }

    double changeNs = 0, bareNs = 0, callNs = 0;
    int64_t round = 0;
    for (auto _ : state) {
      const std::string price = std::to_string(100 + round++ % 1000);
      for (ClientProcess& other : others) Expect(other.Ask("arm 2 1 " + price), "ok", "arm");
      const std::string modified = changer.Ask("modify A-1 2 " + price);
      const int64_t start = Number(modified, "modify");
      const int64_t returned = std::stoll(modified.substr(modified.rfind(' ') + 1));
      int64_t last = start;
      for (ClientProcess& other : others) last = std::max(last, Number(other.Ask("when"), "when"));
      const int64_t bare = Number(changer.Ask("bare " + std::to_string(watchers)), "bare");
      state.SetIterationTime(static_cast<double>(last - start) / 1e9);
      changeNs += static_cast<double>(last - start);
      callNs += static_cast<double>(returned - start);
      bareNs += static_cast<double>(bare);
    }
    const double rounds = static_cast<double>(round);
    state.counters["change_us"] = changeNs / rounds / 1000;
    state.counters["modify_call_us"] = callNs / rounds / 1000;
    state.counters["bare_calls_us"] = bareNs / rounds / 1000;
    state.counters["ratio"] = bareNs > 0 ? changeNs / bareNs : 0;
    changer.CloseInput();
    for (ClientProcess& other : others) other.CloseInput();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

BENCHMARK(BM_ChangeReachesOtherClients)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
