// The part server under load, as a site runs it: one server machine (machine-b of the two
// simulated machines on loopback, remote_machines_test_support.h) with the part server that COM
// started there, 16 clients on its running object, 8 with objects of their own, 8 more on
// machine-a that create theirs through machine-b's entry point, and 4 sinks on the running
// object that read the server back from inside their events, as a grid does.
//
// The running object's clients take stock from the first half of the sample parts, every other
// client from the second half, one at a time, so each part's on hand only falls, one step per
// stored change: a sink that sees a value rise saw two changes in an order other than the
// store's. The sinks' views then equal the table's first half, and their events count the
// changes made through the running object exactly.
//
// Size: VANTORO_SOAK_CALLS calls per client (default below, about a minute on a small machine).
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/activation/remote_machines_test_support.h"
#include "platform/activation/testing/child_process.h"

namespace activation::testing {
namespace {

using activation::testing::ChildProcess;

constexpr int kDefaultCallsPerClient = 2000;
constexpr int kRunningClients = 16;
constexpr int kOwnObjectClients = 8;
constexpr int kRemoteClients = 8;
constexpr int kSinks = 4;
constexpr int32_t kStartingOnHand = 1000000;
constexpr int kStepMs = 60000;

int CallsPerClient() {
  if (const char* text = std::getenv("VANTORO_SOAK_CALLS")) {
    int n = std::atoi(text);
    if (n > 0 && n <= 1000000) return n;
  }
  return kDefaultCallsPerClient;
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// Resident memory in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// "part NUMBER ONHAND" lines up to the n-th "ready"/"end" marker.
std::vector<std::pair<std::string, int>> Parts(const std::vector<std::string>& lines, const std::string& until) {
  std::vector<std::pair<std::string, int>> parts;
  for (const std::string& line : lines) {
    if (line == until) return parts;
    if (line.rfind("ready", 0) == 0) parts.clear();
    std::istringstream in(line);
    std::string word, number;
    int onHand = 0;
    if (in >> word >> number >> onHand && word == "part") parts.emplace_back(number, onHand);
  }
  return parts;
}

struct WorkResult {
  int calls = 0, ok = 0, refused = 0, timeouts = 0, failures = 0;
  std::map<std::string, int> used;
  std::vector<long> latencies;
  bool read = false;
};

WorkResult ReadWork(const std::string& out) {
  WorkResult r;
  for (const std::string& line : IsolatedMachine::Lines(out)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "result") {
      r.read = std::sscanf(line.c_str(), "result calls=%d ok=%d refused=%d timeouts=%d failures=%d", &r.calls, &r.ok,
                           &r.refused, &r.timeouts, &r.failures) == 5;
    } else if (word == "used") {
      std::string number;
      int count = 0;
      in >> number >> count;
      r.used[number] += count;
    } else if (word == "latency") {
      for (long us; in >> us;) r.latencies.push_back(us);
    }
  }
  return r;
}

long Percentile(std::vector<long> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

class SoakTest : public RemoteProgramsTest {
 protected:
  void PrepareMachineB() override { RegisterWithSampleTable({"vantoro"}); }

  std::unique_ptr<ChildProcess> Client(std::vector<std::string> words) {
    words.insert(words.begin(), TestProgram("soak_client"));
    auto child = std::make_unique<ChildProcess>(words);
    EXPECT_TRUE(child->Started());
    if (child->Started()) Track(child->Pid());
    return child;
  }

  std::vector<pid_t> PartServers() const {
    std::vector<pid_t> servers;
    for (pid_t pid : ProcessesOfThisTest())
      if (IsolatedMachine::ProcessName(pid) == "vantoro") servers.push_back(pid);
    return servers;
  }
};

TEST_F(SoakTest, EverySinkSeesTheChangesInStoredOrderAndNoCallWaitsForTheDeadline) {
  const int calls = CallsPerClient();
  const std::string stopKeeper = root() + "/stop-keeper";
  const std::string stopSinks = root() + "/stop-sinks";

  // Machine-b: a client that holds the running object for the whole test, so the server that COM
  // starts stays while the others come and go.
  AsMachine(configB_);
  auto keeper = Client({"keep", "running", std::to_string(kStartingOnHand), stopKeeper});
  ASSERT_TRUE(keeper->WaitFor([&] { return keeper->Out().find("ready\n") != std::string::npos; }, kStepMs))
      << keeper->Err();
  const std::vector<std::pair<std::string, int>> initial = Parts(IsolatedMachine::Lines(keeper->Out()), "ready");
  ASSERT_GE(initial.size(), 4u);
  std::vector<pid_t> servers = PartServers();
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers[0];
  Track(server);
  const int descriptorsBefore = OpenDescriptors(server);
  const long memoryBefore = ResidentKiB(server);

  const size_t half = initial.size() / 2;
  std::vector<std::unique_ptr<ChildProcess>> sinks;
  std::vector<std::string> eventFiles;
  for (int i = 0; i < kSinks; ++i) {
    eventFiles.push_back(root() + "/sink-" + std::to_string(i) + ".events");
    sinks.push_back(Client({"sink", "running", stopSinks, eventFiles.back()}));
  }
  for (auto& sink : sinks)
    ASSERT_TRUE(sink->WaitFor([&] { return sink->Out().find("ready\n") != std::string::npos; }, kStepMs))
        << sink->Err();

  // The workers: every kind at once.
  const auto began = std::chrono::steady_clock::now();
  struct Worker {
    std::string kind;
    std::unique_ptr<ChildProcess> process;
  };
  std::vector<Worker> workers;
  unsigned seed = 1;
  const std::string calls_ = std::to_string(calls);
  for (int i = 0; i < kRunningClients; ++i)
    workers.push_back({"running", Client({"work", "running", calls_, std::to_string(seed++), "0", std::to_string(half)})});
  for (int i = 0; i < kOwnObjectClients; ++i)
    workers.push_back({"new", Client({"work", "new", calls_, std::to_string(seed++), std::to_string(half), "1000"})});
  AsMachine(configA_);
  for (int i = 0; i < kRemoteClients; ++i)
    workers.push_back({"remote", Client({"work", "machine:machine-b", calls_, std::to_string(seed++),
                                         std::to_string(half), "1000"})});
  AsMachine(configB_);
  // One bound for the whole load, far above what it takes (about 30 ms a call under this load
  // on a small machine); a worker still running then is reported, not waited for.
  const auto workDeadline = began + std::chrono::milliseconds(120000 + calls * 150);
  std::map<std::string, WorkResult> byKind;
  WorkResult all;
  for (Worker& w : workers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(workDeadline - std::chrono::steady_clock::now());
    ASSERT_EQ(w.process->Wait(static_cast<int>(std::max<long long>(1, left.count()))), 0)
        << w.kind << ": " << w.process->Err();
    WorkResult r = ReadWork(w.process->Out());
    ASSERT_TRUE(r.read) << w.kind << ": " << w.process->Out() << w.process->Err();
    EXPECT_EQ(r.timeouts, 0) << w.kind << " client: calls answered with RPC_E_TIMEOUT";
    EXPECT_EQ(r.failures, 0) << w.kind << ": " << w.process->Err();
    EXPECT_EQ(r.refused, 0) << w.kind << ": " << w.process->Err();
    for (WorkResult* sum : {&byKind[w.kind], &all}) {
      sum->calls += r.calls;
      sum->ok += r.ok;
      sum->timeouts += r.timeouts;
      for (auto& [number, count] : r.used) sum->used[number] += count;
      sum->latencies.insert(sum->latencies.end(), r.latencies.begin(), r.latencies.end());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // The sinks stop once every change has been broadcast.
  { std::ofstream(stopSinks) << "stop\n"; }
  int changesThroughRunning = 0;
  for (auto& [number, count] : byKind["running"].used) changesThroughRunning += count;
  std::vector<std::vector<std::string>> sinkLines;
  std::vector<std::string> sinkEnds;
  for (size_t i = 0; i < sinks.size(); ++i) {
    ASSERT_EQ(sinks[i]->Wait(kStepMs), 0) << sinks[i]->Err();
    sinkEnds.push_back(IsolatedMachine::Lines(sinks[i]->Out()).back());
    std::ifstream in(eventFiles[i]);
    std::stringstream text;
    text << in.rdbuf();
    sinkLines.push_back(IsolatedMachine::Lines(text.str()));
  }

  // Every client is gone but the keeper: the server's descriptors and memory come back.
  // The last links close through the event loops of both sides: a bounded number of short rounds.
  int descriptorsAfter = OpenDescriptors(server);
  for (int round = 0; round < 300 && descriptorsAfter > descriptorsBefore; ++round) {
    ::usleep(100 * 1000);
    descriptorsAfter = OpenDescriptors(server);
  }
  const long memoryAfter = ResidentKiB(server);

  { std::ofstream(stopKeeper) << "stop\n"; }
  ASSERT_EQ(keeper->Wait(kStepMs), 0) << keeper->Err();
  const std::vector<std::pair<std::string, int>> final = Parts(IsolatedMachine::Lines(keeper->Out()), "end");
  ASSERT_EQ(final.size(), initial.size());

  // Counts exact: each part fell by the stock the clients were told they took.
  for (size_t i = 0; i < initial.size(); ++i) {
    ASSERT_EQ(final[i].first, initial[i].first);
    EXPECT_EQ(initial[i].second - final[i].second, all.used[initial[i].first]) << initial[i].first;
  }
  int orderViolations = 0;
  for (size_t s = 0; s < sinkLines.size(); ++s) {
    std::map<std::string, int> view(initial.begin(), initial.end());
    int events = 0;
    int sinkViolations = 0;
    for (const std::string& line : sinkLines[s]) {
      std::istringstream in(line);
      std::string word, number;
      int onHand = 0;
      if (!(in >> word >> number >> onHand) || word != "event") continue;
      ++events;
      // Stored order: a part's on hand only falls.
      if (onHand >= view[number]) ++sinkViolations;
      view[number] = onHand;
    }
    orderViolations += sinkViolations;
    EXPECT_EQ(sinkViolations, 0) << "sink " << s << " saw changes out of the order they were stored in";
    EXPECT_EQ(events, changesThroughRunning) << "sink " << s;
    EXPECT_EQ(sinkEnds[s], "end " + std::to_string(events) + " 0") << "sink " << s << ": callbacks failed";
    for (size_t i = 0; i < half; ++i)
      EXPECT_EQ(view[final[i].first], final[i].second) << "sink " << s << ", part " << final[i].first;
  }
  EXPECT_LE(descriptorsAfter, descriptorsBefore) << "descriptors of the part server not returned";
  // Memory: heaps keep some of what they had; what must not stay is what the load made.
  EXPECT_LE(memoryAfter, memoryBefore + 16 * 1024) << "KiB resident before " << memoryBefore;

  int changes = 0;
  for (auto& [number, count] : all.used) changes += count;
  std::printf("soak: %d clients x %d calls in %.1f s: %d calls, %d changes (%d through the running object)\n",
              static_cast<int>(workers.size()), calls, seconds, all.calls, changes, changesThroughRunning);
  for (auto& [kind, r] : byKind)
    std::printf("soak: %-7s %6d calls, latency p50 %ld us, p99 %ld us, max %ld us, timeouts %d\n", kind.c_str(),
                r.calls, Percentile(r.latencies, 0.5), Percentile(r.latencies, 0.99), Percentile(r.latencies, 1.0),
                r.timeouts);
  std::printf("soak: all     latency p50 %ld us, p99 %ld us, max %ld us; sink order violations %d\n",
              Percentile(all.latencies, 0.5), Percentile(all.latencies, 0.99), Percentile(all.latencies, 1.0),
              orderViolations);
  std::printf("soak: part server descriptors %d before, %d after; resident %ld KiB before, %ld KiB after\n",
              descriptorsBefore, descriptorsAfter, memoryBefore, memoryAfter);
}

// A client machine that stops answering (its process stopped: its links stay open, nothing is
// read, as when a machine dies without closing its connections) while it holds an object with a
// sink on machine-b: new remote activations go on, before and after its links are found dead.
TEST_F(SoakTest, RemoteActivationGoesOnAfterAClientMachineStopsAnswering) {
  const std::string stop = root() + "/stop-sinks";
  const std::string stopKeeper = root() + "/stop-keeper";
  AsMachine(configB_);
  auto keeper = Client({"keep", "running", std::to_string(kStartingOnHand), stopKeeper});
  ASSERT_TRUE(keeper->WaitFor([&] { return keeper->Out().find("ready\n") != std::string::npos; }, kStepMs))
      << keeper->Err();
  std::vector<pid_t> servers = PartServers();
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers[0];
  Track(server);
  const int descriptorsBefore = OpenDescriptors(server);
  AsMachine(configA_);
  auto stuck = Client({"sink", "machine:machine-b", stop, root() + "/stuck.events"});
  ASSERT_TRUE(stuck->WaitFor([&] { return stuck->Out().find("ready\n") != std::string::npos; }, kStepMs))
      << stuck->Err();
  ASSERT_EQ(::kill(stuck->Pid(), SIGSTOP), 0);
  // Across the keep-alive bound, when machine-b finds the stopped client's links dead.
  for (int round = 0; round < 4; ++round) {
    auto fresh = Client({"work", "machine:machine-b", "20", std::to_string(round + 1), "0", "1000"});
    ASSERT_EQ(fresh->Wait(kStepMs), 0) << "round " << round << ": " << fresh->Err();
    WorkResult r = ReadWork(fresh->Out());
    EXPECT_TRUE(r.read) << fresh->Out() << fresh->Err();
    EXPECT_EQ(r.timeouts + r.failures, 0) << "round " << round << ": " << fresh->Err();
    ::usleep(kKeepAliveSeconds * 1000 * 1000 / 2);
  }
  ::kill(stuck->Pid(), SIGKILL);
  stuck->Wait(kStepMs);
  // The stopped machine's link, object and sink are gone, and so are their descriptors.
  int descriptorsAfter = OpenDescriptors(server);
  for (int round = 0; round < 300 && descriptorsAfter > descriptorsBefore; ++round) {
    ::usleep(100 * 1000);
    descriptorsAfter = OpenDescriptors(server);
  }
  EXPECT_LE(descriptorsAfter, descriptorsBefore);
  AsMachine(configB_);
  { std::ofstream(stopKeeper) << "stop\n"; }
  EXPECT_EQ(keeper->Wait(kStepMs), 0) << keeper->Err();
}

}  // namespace
}  // namespace activation::testing
