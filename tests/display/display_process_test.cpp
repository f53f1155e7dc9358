// Every program with windows on a real X server (Xvfb) that is killed while the program shows its
// window. Qt itself would end the process with exit(1) and let the static destructors tear the
// application down on a half-destroyed Qt; each program must instead end by itself, without a
// signal, with the exit status of a lost display and one line on standard error, having freed
// its forms and modules (the part server's table reads the same rows afterwards) and let go of
// its peers (a client of the part server sees the server gone instead of waiting on it).
//
// Each case runs under a machine of its own (a separate IsolatedMachine) with an X server of its
// own, on a display number of its own, listening on no TCP port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/guid.h"
#include "platform/gui/display_watch.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;

bool Installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// An Xvfb of the test's own, on a display number drawn at random from a high range. Starting
// from the lowest free number (-displayfd alone) races with every other X server that starts or
// is killed at the same time: a killed server leaves its lock and socket files behind, and two
// servers that both take over such a stale number leave one of them unreachable. A number that
// is taken after all makes Xvfb end at once, and another is drawn.
class XServer {
 public:
  XServer() {
    std::random_device random;
    std::uniform_int_distribution<int> numbers(200, 30000);
    for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) Start(numbers(random));
  }
  ~XServer() { Kill(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N" once the server accepts clients, "" when it did not start.
  const std::string& Name() const { return display_; }

  // Ends the server the hard way, as a crash or a killed session would, then removes the lock and
  // socket files it could not remove itself, so the number is free again for anyone.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (number_ >= 0) {
      std::error_code ignored;
      std::filesystem::remove("/tmp/.X" + std::to_string(number_) + "-lock", ignored);
      std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number_), ignored);
    }
  }

 private:
  // Starts Xvfb on :number and waits, bounded, for the line it writes once it accepts clients.
  void Start(int number) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", fd, "-nolisten", "tcp",
                                     "-screen", "0", "1024x768x24"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (rc != 0) {
      ::close(ready[0]);
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{ready[0], POLLIN, 0};
      const int n = ::poll(&p, 1, 500);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      char chunk[32];
      const ssize_t got = ::read(ready[0], chunk, sizeof chunk);
      if (got <= 0) break;  // Xvfb ended: the number was taken
      line.append(chunk, static_cast<size_t>(got));
    }
    ::close(ready[0]);
    if (line.find('\n') == std::string::npos) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      return;
    }
    pid_ = pid;
    number_ = number;
    display_ = ":" + line.substr(0, line.find('\n'));
  }

  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
};

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("Xvfb") || !Installed("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
    ASSERT_FALSE(x_.Name().empty()) << "Xvfb did not start";
  }

  std::vector<std::string> OnDisplay() const { return {"DISPLAY=" + x_.Name()}; }

  pid_t StartOnDisplay(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return machine_.Start(argv, Display::kNone, OnDisplay());
  }

  // Whether pid shows a window on the X server, within a bounded number of rounds.
  bool WindowMapped(pid_t pid) {
    auto shown = [&] {
      const pid_t search = machine_.Start({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                                          Display::kNone, OnDisplay());
      const std::optional<int> found = machine_.WaitExit(search, 10000);
      if (!found) machine_.Kill(search);
      return (found && *found == 0) || !IsolatedMachine::Alive(pid);
    };
    return IsolatedMachine::WaitUntil(shown, 30000) && IsolatedMachine::Alive(pid);
  }

  // The parts table as partdb lists it, one part a line.
  std::string ListParts() {
    const Outcome listed = machine_.Run({IsolatedMachine::BuildProgram("partdb"), "list"}, Display::kNone);
    EXPECT_TRUE(listed.exited && listed.exitCode == 0) << listed.err;
    return listed.out;
  }

  // Kills the X server under pid and checks how pid ended.
  void ExpectEndsForLostDisplay(pid_t pid, const std::string& program) {
    x_.Kill();
    const std::optional<int> status = machine_.WaitExit(pid, 30000);
    ASSERT_TRUE(status) << program << " still runs after its display went away";
    EXPECT_EQ(*status, kExitDisplayLost) << "(128 + N is signal N) standard error:\n" << machine_.ErrorsOf(pid);
    const std::string err = machine_.ErrorsOf(pid);
    EXPECT_NE(err.find(program + ": the display went away"), std::string::npos) << err;
    EXPECT_EQ(err.find("double free"), std::string::npos) << err;
  }

  IsolatedMachine machine_{IsolatedMachine::kSeparate};
  XServer x_;
};

struct Program {
  const char* name;
  bool hasTable;  // the part server: its table must read the same afterwards
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class EveryProgram : public DisplayTest, public ::testing::WithParamInterface<Program> {};

TEST_P(EveryProgram, EndsCleanlyWithTheLostDisplayStatusWhenItsXServerIsKilled) {
  const Program program = GetParam();
  std::string before;
  if (program.hasTable) {
    const Outcome made = machine_.Run({IsolatedMachine::BuildProgram("partdb"), "create", "--sample"}, Display::kNone);
    ASSERT_TRUE(made.exited && made.exitCode == 0) << made.err;
    before = ListParts();
    ASSERT_FALSE(before.empty());
  }
  const pid_t pid = StartOnDisplay(IsolatedMachine::BuildProgram(program.name));
  ASSERT_TRUE(WindowMapped(pid)) << program.name << " showed no window:\n" << machine_.ErrorsOf(pid);

  ExpectEndsForLostDisplay(pid, program.name);
  if (program.hasTable) {
    EXPECT_EQ(ListParts(), before) << "the table reads differently after the end";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram,
                         ::testing::Values(Program{"vantoro", true}, Program{"keldrin", false},
                                           Program{"quorvel", false}, Program{"oskarn", false}),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// A client window connected to the part server when the client's display goes away: letting go
// of the server is an outgoing call, waited for in a nested event loop where Qt meets the broken
// connection once more. The client still ends with the lost-display status, and the server, which
// COM-style lifetime ends with its last object, ends after the client let go.
class ConnectedClient : public DisplayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConnectedClient, EndsWithTheLostDisplayStatusAndTheServerItHeldEnds) {
  const std::string client = GetParam();
  const Outcome made = machine_.Run({IsolatedMachine::BuildProgram("partdb"), "create", "--sample"}, Display::kNone);
  ASSERT_TRUE(made.exited && made.exitCode == 0) << made.err;
  const std::string before = ListParts();
  // Offscreen and in automation mode: the server ends when its last object is released.
  const std::string vantoro = std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string();
  const pid_t server = machine_.Start({vantoro, "-Embedding"}, Display::kOffscreen);
  const pid_t window = StartOnDisplay(IsolatedMachine::BuildProgram(client));
  ASSERT_TRUE(WindowMapped(window)) << machine_.ErrorsOf(window);
  ASSERT_TRUE(IsolatedMachine::Alive(server)) << machine_.ErrorsOf(server);

  // Alt+C presses Connect; the server's object is then in the running object table.
  const pid_t search = machine_.Start({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(window)},
                                      Display::kNone, OnDisplay());
  ASSERT_EQ(machine_.WaitExit(search, 10000), 0);
  std::string id = machine_.OutputOf(search);
  id = id.substr(0, id.find('\n'));
  const pid_t press =
      machine_.Start({"/usr/bin/xdotool", "windowfocus", "--sync", id, "key", "alt+c"}, Display::kNone, OnDisplay());
  ASSERT_EQ(machine_.WaitExit(press, 10000), 0) << machine_.ErrorsOf(press);
  ASSERT_TRUE(IsolatedMachine::WaitUntil([&] {
    const Outcome probe =
        machine_.Run({IsolatedMachine::BuildProgram("automate"), "--running", "Vantoro.PartServer", "GetAll", "[0]"},
                     Display::kNone);
    return probe.exited && probe.exitCode == 0;
  })) << client << " did not connect:\n" << machine_.ErrorsOf(window);

  ExpectEndsForLostDisplay(window, client);
  EXPECT_EQ(machine_.WaitExit(server, 30000), 0) << "the server outlived the client that let go of it:\n"
                                                 << machine_.ErrorsOf(server);
  EXPECT_EQ(ListParts(), before);
}

INSTANTIATE_TEST_SUITE_P(Clients, ConnectedClient, ::testing::Values("keldrin", "quorvel"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A client holds an object of the part server when the server's display goes away: the server
// ends as above, and the client's next call fails instead of waiting for an answer.
TEST_F(DisplayTest, AClientOfAPartServerThatLostItsDisplaySeesTheServerGone) {
  const Outcome made = machine_.Run({IsolatedMachine::BuildProgram("partdb"), "create", "--sample"}, Display::kNone);
  ASSERT_TRUE(made.exited && made.exitCode == 0) << made.err;
  const std::string before = ListParts();
  const std::string vantoro = std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string();
  const pid_t server = StartOnDisplay(vantoro);
  // The class object is offered before the window exists, so the client reaches this server.
  ASSERT_TRUE(WindowMapped(server)) << machine_.ErrorsOf(server);

  auto client =
      machine_.Converse({IsolatedMachine::TestProgram("vantoro_test_client"), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
  ASSERT_EQ(machine_.ProcessesOf(vantoro), std::vector<pid_t>{server}) << "the running server serves the client";
  ASSERT_EQ(client.Ask("count 0"), "ok 12");

  ExpectEndsForLostDisplay(server, "vantoro");
  const std::string answer = client.Ask("count 0", 60000);
  EXPECT_EQ(answer.rfind("fail ", 0), 0u) << "the client's call after the server ended answered \"" << answer << "\"";
  EXPECT_EQ(ListParts(), before);
  client.CloseInput();
  EXPECT_EQ(machine_.WaitExit(client.pid()), 0) << machine_.ErrorsOf(client.pid());
}

}  // namespace
