// The part server's start with a large table, measured from outside as a client meets it:
//
//   BM_StartAndFirstCallMillionRows   automate activates the part server, which is not running,
//                                     and calls GetPart on the last of 1,000,000 rows; the
//                                     baseline is the same with a table of 1,000 rows. Each
//                                     round waits for the server to end before the next.
//
// Reported as the counters figure and baseline (milliseconds) and their ratio. Everything runs
// under a temporary HOME with its own service, stopped at the end.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/db/dbf_format.h"
#include "platform/db/testing/bench_ratio.h"

namespace {

using activation::testing::IsolatedMachine;

IsolatedMachine* g_machine = nullptr;

std::string Pad(const std::string& text, size_t width, bool right) {
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

// A directory of the machine holding Parts.dbf with rows P0 .. P<rows-1>, flushed to disk.
std::string TableOf(int rows) {
  const std::string dir = g_machine->root() + "/table-" + std::to_string(rows);
  if (std::filesystem::exists(dir + "/Parts.dbf")) return dir;
  std::filesystem::create_directories(dir);
  auto header = dbf::NewHeader({{"PARTNO", 'C', 12, 0, 0},
                                {"DESC", 'C', 25, 0, 0},
                                {"UNITPRICE", 'N', 19, 4, 0},
                                {"ONHAND", 'N', 11, 0, 0},
                                {"REORDER", 'N', 11, 0, 0}},
                               3)
                    .value();
  header.fixed.recordCount = static_cast<uint32_t>(rows);
  std::vector<uint8_t> bytes = dbf::SerializeHeader(header);
  bytes.reserve(bytes.size() + static_cast<size_t>(rows) * header.fixed.recordLength + 1);
  for (int i = 0; i < rows; ++i) {
    std::string r = std::string(" ") + Pad(std::string("P").append(std::to_string(i)), 12, false) +
                    Pad(std::string("Part number ").append(std::to_string(i)), 25, false) +
                    Pad(std::to_string(i % 1000) + ".2500", 19, true) + Pad(std::to_string(i % 500), 11, true) +
                    Pad("10", 11, true);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  bytes.push_back(dbf::kEndOfFile);
  std::ofstream(dir + "/Parts.dbf", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const int fd = open((dir + "/Parts.dbf").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return dir;
}

// Part servers of this machine still running: the vantoro processes whose HOME is the machine's.
int RunningServers() {
  namespace fs = std::filesystem;
  const std::string program = fs::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string();
  const std::string home = "HOME=" + g_machine->home();
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError).string() != program) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(in, variable, '\0');)
      if (variable == home) ++count;
  }
  return count;
}

// Points the machine's part server at dir, starts it through automate with a GetPart of key,
// and returns the seconds that took; the server is waited for to end afterwards.
double StartAndCall(benchmark::State& state, const std::string& dir, const std::string& key) {
  if (!g_machine->WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + dir + "\n")) {
    state.SkipWithError("cannot write the configuration");
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  activation::testing::Outcome call = g_machine->Run(
      {IsolatedMachine::BuildProgram("automate"), "--new", "Vantoro.PartServer", "GetPart", "\"" + key + "\"", "[0]"},
      120000, {"QT_QPA_PLATFORM=offscreen"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (call.exitCode != 0 || call.out.find(key) == std::string::npos) {
    state.SkipWithError(("the call failed: " + call.err).c_str());
    return 0;
  }
  // A server started by COM ends with its last object; the next round must start one again.
  for (int i = 0; i < 2000 && RunningServers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (RunningServers() > 0) state.SkipWithError("the part server did not end");
  return seconds;
}

void BM_StartAndFirstCallMillionRows(benchmark::State& state) {
  const std::string million = TableOf(1000000), thousand = TableOf(1000);
  double figure = 0, baseline = 0;
  for (auto _ : state) {
    figure += StartAndCall(state, million, "P999999");
    baseline += StartAndCall(state, thousand, "P999");
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || baseline <= 0) return;
  state.counters["figure"] = figure / n * 1e3;
  state.counters["baseline"] = baseline / n * 1e3;
  state.counters["ratio"] = figure / baseline;
}
BENCHMARK(BM_StartAndFirstCallMillionRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  IsolatedMachine machine;
  std::string failure = machine.Begin();
  if (!failure.empty()) {
    std::fprintf(stderr, "part_server_table_benchmark: %s\n", failure.c_str());
    return 1;
  }
  g_machine = &machine;
  int result = 1;
  if (machine.Run({IsolatedMachine::BuildProgram("vantoro"), "/regserver"}).exitCode != 0) {
    std::fprintf(stderr, "part_server_table_benchmark: the part server did not register\n");
  } else {
    result = benchratio::Main(argc, argv, {});
  }
  g_machine = nullptr;
  machine.End();
  return result;
}
