// Activation against its baselines, each pair measured side by side in one benchmark, so the
// figure and its baseline see the same machine load:
//
//   BM_WarmActivation   CoCreateInstance of a class whose server runs, one call on the new
//                       object and its Release, against one bare call on an object held
//                       already. Counters: figure and baseline in microseconds, ratio.
//   BM_ColdActivation   CoCreateInstance of the part server when none runs (the service starts
//                       it, with its window, offscreen) and its first call, against the start of
//                       a bare Qt Widgets program that shows one window (fork/exec to its end).
//                       Counters: figure and baseline in milliseconds, ratio.
//   BM_BareProcessStart fork/exec of the test server with --exit-now, waited for: the cost of any
//                       process start on this machine, for reading the others.
//
// Everything runs under a temporary HOME with its own service, stopped at the end. The part
// server's table (three parts) lives there too.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/automation/dispatch.h"
#include "platform/com/com_ptr.h"
#include "platform/registry/prog_id.h"
#include "tests/activation/test_server_calls.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using activation::testing::IsolatedMachine;

IsolatedMachine* g_env = nullptr;
CLSID g_partServer{};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

HRESULT Activate(REFCLSID clsid, ComPtr<IUnknown>* object) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, object->put_void());
}

// Starts program with args and waits for its end; false when it cannot be started.
bool RunToEnd(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string path = program;
  argv.push_back(path.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

void BM_BareProcessStart(benchmark::State& state) {
  const std::string program = IsolatedMachine::TestProgram("activation_test_server");
  for (auto _ : state) {
    if (!RunToEnd(program, {"--exit-now"})) {
      state.SkipWithError("cannot start the test server");
      return;
    }
  }
}
BENCHMARK(BM_BareProcessStart)->Unit(benchmark::kMillisecond);

void BM_WarmActivation(benchmark::State& state) {
  // One object held for the whole run keeps the server running; the bare call is made on it.
  ComPtr<IUnknown> keeper;
  if (FAILED(Activate(CLSID_TestServer, &keeper))) {
    state.SkipWithError("the first activation failed");
    return;
  }
  Result<int> server = TestServerProcessId(keeper.get());
  if (!server) {
    state.SkipWithError("the first call failed");
    return;
  }
  g_env->Track(server.value());
  double figure = 0, baseline = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    {
      ComPtr<IUnknown> object;
      if (FAILED(Activate(CLSID_TestServer, &object)) || !TestServerProcessId(object.get())) {
        state.SkipWithError("an activation failed");
        return;
      }
    }
    Clock::time_point activated = Clock::now();
    if (!TestServerProcessId(keeper.get())) {
      state.SkipWithError("a bare call failed");
      return;
    }
    Clock::time_point called = Clock::now();
    figure += Seconds(activated - start);
    baseline += Seconds(called - activated);
    ++rounds;
    state.SetIterationTime(Seconds(activated - start));
  }
  if (rounds == 0) return;
  state.counters["figure"] = figure / static_cast<double>(rounds) * 1e6;
  state.counters["baseline"] = baseline / static_cast<double>(rounds) * 1e6;
  state.counters["ratio"] = baseline > 0 ? figure / baseline : 0;
}
BENCHMARK(BM_WarmActivation)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ColdActivation(benchmark::State& state) {
  const std::string bare = IsolatedMachine::TestProgram("activation_bare_widgets");
  double figure = 0, baseline = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    ComPtr<IUnknown> object;
    UINT count = 0;
    if (FAILED(Activate(g_partServer, &object)) ||
        FAILED(static_cast<IDispatch*>(object.get())->GetTypeInfoCount(&count))) {
      state.SkipWithError("the part server's activation or first call failed");
      return;
    }
    Clock::time_point served = Clock::now();
    // The next round must find no server: started by COM, it ends with its last object.
    std::vector<pid_t> before = g_env->ProcessesOf(IsolatedMachine::BuildProgram("vantoro"));
    object = nullptr;
    for (pid_t pid : before) {
      g_env->Track(pid);
      if (!IsolatedMachine::WaitForExit(pid, 20000)) {
        state.SkipWithError("the part server did not end");
        return;
      }
    }
    Clock::time_point bareStart = Clock::now();
    if (!RunToEnd(bare, {})) {
      state.SkipWithError("cannot start the bare Qt Widgets program");
      return;
    }
    Clock::time_point bareEnd = Clock::now();
    figure += Seconds(served - start);
    baseline += Seconds(bareEnd - bareStart);
    ++rounds;
    state.SetIterationTime(Seconds(served - start));
  }
  if (rounds == 0) return;
  state.counters["figure"] = figure / static_cast<double>(rounds) * 1e3;
  state.counters["baseline"] = baseline / static_cast<double>(rounds) * 1e3;
  state.counters["ratio"] = baseline > 0 ? figure / baseline : 0;
}
BENCHMARK(BM_ColdActivation)->UseManualTime()->Unit(benchmark::kMillisecond);

// The part server's registration and its table, in the machine's directories.
std::string PreparePartServer(IsolatedMachine& env) {
  if (!env.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + env.root() + "/table\n"))
    return "cannot write vantoro.conf";
  if (env.Run({IsolatedMachine::BuildProgram("vantoro"), "/regserver"}).exitCode != 0)
    return "vantoro /regserver failed";
  if (env.Run({IsolatedMachine::BuildProgram("partdb"), "create"}).exitCode != 0) return "partdb create failed";
  Result<CLSID> clsid = ClsidFromProgId("Vantoro.PartServer");
  if (!clsid) return "Vantoro.PartServer is not registered";
  g_partServer = clsid.value();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Every window of the run, the part server's and the baseline's, is drawn offscreen.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  IsolatedMachine env;
  std::string failure = env.Begin();
  if (failure.empty() && !env.RegisterLocalServer(CLSID_TestServer, IsolatedMachine::TestServerEntry()))
    failure = "cannot write the registry";
  if (failure.empty()) failure = PreparePartServer(env);
  if (!failure.empty()) {
    std::fprintf(stderr, "activation_benchmark: %s\n", failure.c_str());
    env.End();
    return 1;
  }
  g_env = &env;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env = nullptr;
  int leftBehind = env.End();
  if (leftBehind) std::fprintf(stderr, "activation_benchmark: %d proxies left behind\n", leftBehind);
  return 0;
}
