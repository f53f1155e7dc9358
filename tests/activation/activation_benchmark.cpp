// Activation against the bare start of a process, measured in one run:
//
//   BM_BareProcessStart       fork/exec of the test server with --exit-now, waited for: the
//                             cost of any process start on this machine (the baseline)
//   BM_ActivateRunningServer  CoCreateInstance of a class whose server runs, then Release
//   BM_ActivateWithLaunch     CoCreateInstance that has to start the server (the server of the
//                             previous round has ended), then Release
//
// The ratios printed at the end are what the speed goals are stated in. Everything runs under a
// temporary HOME with its own service, stopped at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/com_ptr.h"
#include "platform/db/testing/bench_ratio.h"
#include "tests/activation/test_server_calls.h"

extern char** environ;

namespace {

activation::testing::IsolatedMachine* g_env = nullptr;

HRESULT Activate(ComPtr<IUnknown>* object) {
  return CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object->put_void());
}

void BM_BareProcessStart(benchmark::State& state) {
  std::string program = activation::testing::IsolatedMachine::TestProgram("activation_test_server");
  char exitNow[] = "--exit-now";
  char* argv[] = {program.data(), exitNow, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the test server");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareProcessStart)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ActivateRunningServer(benchmark::State& state) {
  // One object held for the whole run keeps the server running.
  ComPtr<IUnknown> keeper;
  if (FAILED(Activate(&keeper))) {
    state.SkipWithError("the first activation failed");
    return;
  }
  Result<int> server = TestServerProcessId(keeper.get());
  if (server) g_env->Track(server.value());
  for (auto _ : state) {
    ComPtr<IUnknown> object;
    if (FAILED(Activate(&object))) {
      state.SkipWithError("an activation failed");
      return;
    }
  }
}
BENCHMARK(BM_ActivateRunningServer)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ActivateWithLaunch(benchmark::State& state) {
  for (auto _ : state) {
    ComPtr<IUnknown> object;
    if (FAILED(Activate(&object))) {
      state.SkipWithError("an activation failed");
      return;
    }
    state.PauseTiming();
    // The next round must find no server: this one ends with its only object.
    Result<int> server = TestServerProcessId(object.get());
    object = nullptr;
    if (server) {
      g_env->Track(server.value());
      if (!activation::testing::IsolatedMachine::WaitForExit(server.value(), 20000)) {
        state.SkipWithError("the server did not end");
        return;
      }
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ActivateWithLaunch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  activation::testing::IsolatedMachine env;
  std::string failure = env.Begin();
  if (!failure.empty()) {
    std::fprintf(stderr, "activation_benchmark: %s\n", failure.c_str());
    return 1;
  }
  if (!env.RegisterLocalServer(CLSID_TestServer, activation::testing::IsolatedMachine::TestServerEntry())) {
    std::fprintf(stderr, "activation_benchmark: cannot write the registry\n");
    env.End();
    return 1;
  }
  g_env = &env;
  int result = benchratio::Main(argc, argv,
                                {{"BM_ActivateRunningServer", "BM_BareProcessStart"},
                                 {"BM_ActivateWithLaunch", "BM_BareProcessStart"}});
  g_env = nullptr;
  int leftBehind = env.End();
  if (leftBehind) std::fprintf(stderr, "activation_benchmark: %d proxies left behind\n", leftBehind);
  return result;
}
