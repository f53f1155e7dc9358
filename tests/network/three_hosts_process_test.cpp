// Remote activation between three hosts, each made of its own namespaces (virtual_network.h):
// host-a, host-b and host-c, joined by a bridge, with addresses 10.213.0.1 to .3. Every host has
// its own HOME and XDG directories, registry, parts table, remote configuration and activation
// service; host-c's entry point serves the accounts the other two log in with. The client windows
// are the programs' own (client_driver, offscreen); automate plays the presence check.
//
// Run as root (it makes namespaces, veth pairs and a bridge; otherwise every test is skipped and
// says why):
//   ctest --test-dir BUILD -R ThreeHosts
//   or VANTORO_BUILD_DIR=BUILD BUILD/tests/three_hosts_process_test
// Needs iproute2 (the ip program), the helper host_enter of this folder (built with the test),
// and a kernel that allows network, UTS, process and mount namespaces with veth pairs and a
// bridge. Nothing of the machine's own network is touched: the bridge lives in a namespace of
// its own, and everything a test started, namespaces included, ends with the test (or with its
// process, if that dies).
//
// Host names reach the programs through the hosts' own UTS namespaces; the logins name host-c's
// address, so no resolver configuration is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "tests/clients/client_machine.h"
#include "tests/network/virtual_network.h"

namespace {

using namespace std::chrono_literals;
using activation::testing::ClientProcess;
using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;
using clientstest::ClientMachine;

constexpr int kHostA = 0;
constexpr int kHostB = 1;
constexpr int kHostC = 2;
constexpr int kPort = 47010;
// The same keep-alive bound on every host, short enough that a lost peer is noticed quickly.
constexpr int kKeepAliveSeconds = 4;
constexpr int kHandshakeTimeoutSeconds = 5;

constexpr const char* kAdminHeadings = "Part # | Description | Unit Price | On Hand | Reorder";
constexpr const char* kStockHeadings = "Part # | Description | Unit Price | On Hand";
const std::vector<std::string> kAdminRows = {"A-1 | Nut | 0.25 | 7 | 100", "B-2 | Bolt | 12.5 | 25 | 5",
                                             "C-3 | Pin | 1 | 2 | 3"};
const std::vector<std::string> kStockRows = {"A-1 | Nut | 0.25 | 7", "B-2 | Bolt | 12.5 | 25", "C-3 | Pin | 1 | 2"};
const std::string kAdminWasher = "D-4 | Washer | 0.05 | 500 | 50";

std::string Grid(const char* headings, const std::vector<std::string>& rows) {
  std::string out = headings;
  for (const std::string& row : rows) out += " / " + row;
  return out;
}

// "" when the program ended with status 0, else how it ended and what it said.
std::string Failure(const Outcome& outcome) {
  if (outcome.exited && outcome.exitCode == 0) return "";
  return (outcome.exited ? "exit status " + std::to_string(outcome.exitCode) : std::string("still running")) +
         ": " + outcome.err + outcome.out;
}

// One host: a machine of its own (IsolatedMachine through ClientMachine) whose programs all
// run inside the host's namespaces.
class Host {
 public:
  Host(const nettest::VirtualNetwork& network, int index)
      : name_(network.Name(index)), address_(network.Address(index)), holder_(network.Holder(index)) {}

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }
  ClientMachine& Clients() { return clients_; }
  IsolatedMachine& Machine() { return clients_.Machine(); }

  Outcome Run(const std::string& program, const std::vector<std::string>& args, Display display = Display::kNone) {
    return Machine().Run(Inside(program, args), display);
  }
  ClientProcess Converse(const std::string& program, const std::vector<std::string>& args) {
    return Machine().Converse(Inside(program, args));
  }
  ClientProcess Admin() { return Converse(ClientMachine::Driver(), {"admin"}); }
  ClientProcess Stock() { return Converse(ClientMachine::Driver(), {"stock"}); }
  Outcome Remote(const std::vector<std::string>& args) {
    return Run(IsolatedMachine::BuildProgram("vantoro-remote"), args);
  }
  Outcome Automate(const std::vector<std::string>& args) {
    return Run(IsolatedMachine::BuildProgram("automate"), args);
  }

  // The part servers and presence servers running on this host.
  std::vector<pid_t> PartServers() const { return clients_.Servers(); }
  std::vector<pid_t> PresenceServers() {
    return clients_.Machine().ProcessesOf(
        std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("oskarn")).string());
  }
  // The client windows' processes (not their host_enter parents).
  std::vector<pid_t> ClientProcesses() { return clients_.Machine().ProcessesOf(ClientMachine::Driver()); }

  std::string Errors(const ClientProcess& client) { return Machine().ErrorsOf(client.pid()); }

 private:
  // host_enter's command line that runs program with args inside the host.
  std::vector<std::string> Inside(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> inside = {nettest::HostEnterProgram(), std::to_string(holder_), program};
    inside.insert(inside.end(), args.begin(), args.end());
    return inside;
  }

  std::string name_;
  std::string address_;
  pid_t holder_;
  ClientMachine clients_;
};

// Accounts of host-c, each with its login on a client host under a machine name of its own.
struct Login {
  const char* account;
  std::vector<std::string> rights;
  int clientHost;
  const char* machineName;
};

const Login kLogins[] = {
    {"a-full", {"--launch", "--access"}, kHostA, "host-c"},
    {"b-full", {"--launch", "--access"}, kHostB, "host-c"},
    {"launch-only", {"--launch"}, kHostA, "host-c-launch-only"},
    {"access-only", {"--access"}, kHostA, "host-c-access-only"},
    {"removed", {"--launch", "--access"}, kHostA, "host-c-removed"},  // removed once imported
};

class ThreeHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = network_.Start({"host-a", "host-b", "host-c"});
    if (!failure.empty()) GTEST_SKIP() << "three hosts in network namespaces cannot be made here: " << failure;
    for (int i = 0; i < network_.HostCount(); ++i) hosts_.push_back(std::make_unique<Host>(network_, i));

    const std::string keepAlive = std::to_string(kKeepAliveSeconds);
    const std::string handshake = std::to_string(kHandshakeTimeoutSeconds);
    for (auto& host : hosts_) {
      ASSERT_EQ(host->Clients().Prepare(clientstest::ThreeParts()), "") << host->Name();
      // Prepare registers the part server from outside the host; nothing may have started there.
      ASSERT_TRUE(host->Machine().ProcessesOf("").empty()) << host->Name() << " has a process outside its namespaces";
      // The machine name is left to the host name; clients are told the address.
      ASSERT_EQ(Failure(host->Remote({"init", "--address", host->Address(), "--port", std::to_string(kPort)})), "");
      ASSERT_EQ(Failure(host->Remote({"configure", "--keepalive", keepAlive, "--handshake-timeout", handshake})), "");
    }
    // The presence server serves on host-c; host-a, its client, resolves the ProgID itself.
    for (Host* host : {&A(), &C()})
      ASSERT_EQ(Failure(host->Run(IsolatedMachine::BuildProgram("oskarn"), {"/regserver"})), "") << host->Name();

    const std::string bundles = C().Machine().root() + "/bundles";
    std::filesystem::create_directories(bundles);
    ::chmod(bundles.c_str(), 0700);
    auto bundle = [&](const std::string& account) { return bundles + "/" + account + ".login"; };
    for (const Login& login : kLogins) {
      std::vector<std::string> args = {"add-account", login.account, "--output", bundle(login.account)};
      args.insert(args.end(), login.rights.begin(), login.rights.end());
      ASSERT_EQ(Failure(C().Remote(args)), "") << login.account;
    }
    ASSERT_EQ(Failure(C().Remote({"enable"})), "");
    // A login host-b issued, so it pins host-b's certificate; host-a aims it at host-c.
    ASSERT_EQ(Failure(B().Remote({"add-account", "intruder", "--launch", "--access", "--output", bundle("intruder")})),
              "");
    for (const Login& login : kLogins)
      ASSERT_EQ(Failure(Hosts(login.clientHost).Remote({"import-login", bundle(login.account), "--name",
                                                        login.machineName})),
                "")
          << login.account;
    ASSERT_EQ(Failure(A().Remote({"import-login", bundle("intruder"), "--name", "host-c-wrong-key", "--address",
                                  C().Address()})),
              "");
    ASSERT_EQ(Failure(C().Remote({"remove-account", "removed"})), "");

    // Each host's service, started inside the host; host-c's opens the entry point.
    for (auto& host : hosts_)
      ASSERT_EQ(Failure(host->Run(IsolatedMachine::BuildProgram("vantoro-activation"), {}, Display::kOffscreen)), "")
          << host->Name();
  }

  void TearDown() override {
    const std::vector<pid_t> left = network_.Stop();
    EXPECT_TRUE(left.empty()) << left.size() << " processes still use the hosts' namespaces";
    hosts_.clear();
  }

  Host& Hosts(int index) { return *hosts_.at(static_cast<size_t>(index)); }
  Host& A() { return Hosts(kHostA); }
  Host& B() { return Hosts(kHostB); }
  Host& C() { return Hosts(kHostC); }

  // Connects a client window, naming machine in its Server edit (empty: leaves the edit alone).
  static void ConnectTo(Host& host, ClientProcess& client, const std::string& machine) {
    if (!machine.empty()) {
      ASSERT_EQ(client.Ask("set ecServer " + machine), "ok");
    }
    ASSERT_EQ(client.Ask("do click btnConnect"), "done") << host.Errors(client);
    ASSERT_EQ(client.Ask("connected"), "yes");
  }

  // Inserts a part through the admin window's Part Properties dialog.
  static void Insert(ClientProcess& admin, const std::vector<std::string>& texts) {
    ASSERT_EQ(admin.Ask("do menu InsertPart1"), "modal form Part Properties");
    const char* const edits[] = {"ecPartNumber", "ecDescription", "ecUnitPrice", "ecOnHand", "ecReorder"};
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(admin.Ask(std::string("set ") + edits[i] + " " + texts[i]), "ok");
    }
    ASSERT_EQ(admin.Ask("do key Return"), "done");
    ASSERT_EQ(admin.Ask("wait"), "done");
  }

  // Chooses Use Part... on grid row and answers the prompt with quantity.
  static std::string UsePart(ClientProcess& stock, int row, const std::string& quantity) {
    EXPECT_EQ(stock.Ask("row " + std::to_string(row)), "ok");
    EXPECT_EQ(stock.Ask("do menu UsrPart1"), "modal form Use Part");
    EXPECT_EQ(stock.Ask("set ecValue " + quantity), "ok");
    EXPECT_EQ(stock.Ask("do key Return"), "done");
    return stock.Ask("wait");
  }

  nettest::VirtualNetwork network_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

// The server calls the sinks of an object before the changing call returns, so once a client's
// command is done, any event another client was due has been handled too: a grid that is still
// unchanged then got none.

TEST_F(ThreeHostsTest, ClientsOnTwoHostsEachGetTheirOwnObjectOnTheThirdAndOnlyItsEvents) {
  ClientProcess admin = A().Admin();
  ClientProcess stock = B().Stock();
  ConnectTo(A(), admin, "host-c");
  ConnectTo(B(), stock, "host-c");
  EXPECT_EQ(admin.Ask("grid"), Grid(kAdminHeadings, kAdminRows));
  EXPECT_EQ(stock.Ask("grid"), Grid(kStockHeadings, kStockRows));
  EXPECT_EQ(C().PartServers().size(), 1u) << "COM on host-c started one part server for both objects";
  EXPECT_TRUE(A().PartServers().empty()) << "host-a started a part server of its own";
  EXPECT_TRUE(B().PartServers().empty()) << "host-b started a part server of its own";

  Insert(admin, {"D-4", "Washer", "0.05", "500", "50"});
  EXPECT_EQ(admin.Ask("grid"), Grid(kAdminHeadings, {kAdminRows[0], kAdminRows[1], kAdminRows[2], kAdminWasher}))
      << "host-a's client shows its insert through its own OnAdd";
  EXPECT_EQ(stock.Ask("grid"), Grid(kStockHeadings, kStockRows)) << "host-b's client got host-a's event";

  EXPECT_EQ(UsePart(stock, 1, "2"), "done");
  EXPECT_EQ(stock.Ask("waitcell 3 1 5"), "ok") << "host-b's client shows its change through its own OnModify";
  EXPECT_EQ(admin.Ask("grid"), Grid(kAdminHeadings, {kAdminRows[0], kAdminRows[1], kAdminRows[2], kAdminWasher}))
      << "host-a's client got host-b's event";

  // Both changes went to the one table on host-c: a second Connect only reloads, and shows them.
  ASSERT_EQ(stock.Ask("do click btnConnect"), "done");
  EXPECT_EQ(stock.Ask("grid"), Grid(kStockHeadings, {"A-1 | Nut | 0.25 | 5", kStockRows[1], kStockRows[2],
                                                     "D-4 | Washer | 0.05 | 500"}));
  ASSERT_EQ(admin.Ask("do click btnConnect"), "done");
  EXPECT_EQ(admin.Ask("grid"),
            Grid(kAdminHeadings, {"A-1 | Nut | 0.25 | 5 | 100", kAdminRows[1], kAdminRows[2], kAdminWasher}));
}

// The calls of host-a's client to its object on host-c, and the object's events back, run on a
// link that host-c's part server terminates itself: they go on while host-c's activation service,
// the entry point that accepted the connection, is stopped.
TEST_F(ThreeHostsTest, CallsAndEventsGoOnWhileTheEntryPointsServiceIsStopped) {
  ClientProcess admin = A().Admin();
  ConnectTo(A(), admin, "host-c");
  const std::vector<pid_t> services =
      C().Machine().ProcessesOf(std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro-activation")).string());
  ASSERT_EQ(services.size(), 1u) << "host-c runs one activation service";
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{services[0]};

  // AddPart goes to host-c, and its OnAdd and the grid's GetAll inside it come and go on the link.
  Insert(admin, {"D-4", "Washer", "0.05", "500", "50"});
  EXPECT_EQ(admin.Ask("grid"), Grid(kAdminHeadings, {kAdminRows[0], kAdminRows[1], kAdminRows[2], kAdminWasher}))
      << A().Errors(admin);
}

struct OwnNameRow {
  const char* name;
  const char* machine;
};
void PrintTo(const OwnNameRow& row, std::ostream* out) { *out << row.name; }

class ThreeHostsOwnNameTest : public ThreeHostsTest, public ::testing::WithParamInterface<OwnNameRow> {};

// host-a has no login for its own name and no entry point (remote access off): only the local
// way can succeed. The part server already running on host-a, with its object in the running
// object table, makes the new object, which is not that running one.
TEST_P(ThreeHostsOwnNameTest, MakesANewObjectOnThisHostAndNeverAttachesToTheRunningOne) {
  ClientProcess first = A().Stock();
  ConnectTo(A(), first, "");
  const std::vector<pid_t> servers = A().PartServers();
  ASSERT_EQ(servers.size(), 1u) << "the first Connect with an empty Server edit started the part server";
  ClientProcess attached = A().Stock();
  ConnectTo(A(), attached, "");
  ClientProcess named = A().Admin();
  ConnectTo(A(), named, GetParam().machine);
  EXPECT_EQ(A().PartServers(), servers) << "the running part server's class object made the new object";
  EXPECT_TRUE(C().PartServers().empty());

  Insert(named, {"D-4", "Washer", "0.05", "500", "50"});
  EXPECT_EQ(named.Ask("grid"), Grid(kAdminHeadings, {kAdminRows[0], kAdminRows[1], kAdminRows[2], kAdminWasher}));
  EXPECT_EQ(first.Ask("grid"), Grid(kStockHeadings, kStockRows)) << "the running object's client got the event";
  EXPECT_EQ(attached.Ask("grid"), Grid(kStockHeadings, kStockRows)) << "the running object's client got the event";

  // A change through the running object reaches both its clients, and not the named one.
  EXPECT_EQ(UsePart(first, 1, "2"), "done");
  EXPECT_EQ(first.Ask("waitcell 3 1 5"), "ok");
  EXPECT_EQ(attached.Ask("waitcell 3 1 5"), "ok") << "the second empty-edit client is not on the running object";
  EXPECT_EQ(named.Ask("grid"), Grid(kAdminHeadings, {kAdminRows[0], kAdminRows[1], kAdminRows[2], kAdminWasher}))
      << "the client that named its own host is attached to the running object";
}

INSTANTIATE_TEST_SUITE_P(Rows, ThreeHostsOwnNameTest,
                         ::testing::Values(OwnNameRow{"its_host_name", "host-a"},
                                           OwnNameRow{"its_host_name_in_other_letter_case", "HOST-A"},
                                           OwnNameRow{"its_host_name_in_mixed_case", "Host-A"}),
                         [](const ::testing::TestParamInfo<OwnNameRow>& info) { return std::string(info.param.name); });

// A TCP connection to host-c's entry point from host-a's network, or -1 with *why.
int ConnectToEntryPoint(const nettest::VirtualNetwork& network, int fromHost, const std::string& address,
                        std::string* why) {
  int fd = -1;
  // A socket belongs to the network namespace of the thread that makes it, so a thread of the
  // test's own joins host-a's for that moment.
  std::thread([&] {
    const int ns = ::open(network.NetworkNamespaceFile(fromHost).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      *why = std::string("cannot join the host's network: ") + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) *why = std::string("cannot make a socket: ") + std::strerror(errno);
  }).join();
  if (fd < 0) return -1;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kPort);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  // Bounded: a connection that is not answered fails after the socket's timeout.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    *why = std::string("cannot connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (true) or timeoutMs pass; what came is appended to *answer.
bool WaitPeerClosed(int fd, int timeoutMs, std::string* answer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return true;
    answer->append(chunk, static_cast<size_t>(n));
  }
}

struct RefusalRow {
  const char* name;
  const char* machine;  // the login host-a uses; nullptr: a plaintext peer instead of a client
  bool launches;        // the account may launch, so host-c starts the server before refusing
};
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class ThreeHostsRefusalTest : public ThreeHostsTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(ThreeHostsRefusalTest, IsRefusedAcrossTheHostsAndTheEntryPointGoesOnServing) {
  const RefusalRow& row = GetParam();
  if (!row.machine) {
    std::string why;
    const int fd = ConnectToEntryPoint(network_, kHostA, C().Address(), &why);
    ASSERT_GE(fd, 0) << why;
    const std::string hello = "VRPC hello in plain text\r\nGET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    std::string answer;
    EXPECT_TRUE(WaitPeerClosed(fd, (kHandshakeTimeoutSeconds + 10) * 1000, &answer))
        << "host-c keeps talking to a plaintext peer";
    // At most a TLS alert record (content type 21) comes back, never a chunk of the link.
    EXPECT_TRUE(answer.empty() || answer[0] == 21) << answer.size() << " bytes came back";
    ::close(fd);
  } else {
    const Outcome refused = A().Automate({"--machine", row.machine, "Oskarn.SimpleOskarn", "AreYouThere"});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    for (const std::string& line :
         {std::string("automate: create Oskarn.SimpleOskarn on ") + row.machine + " failed",
          std::string("hresult: 0x80070005"), std::string("text: Access is denied.")})
      EXPECT_NE(refused.err.find(line + "\n"), std::string::npos) << "expected: " << line << "\n" << refused.err;
  }
  if (!row.launches) {
    EXPECT_TRUE(C().PresenceServers().empty()) << "a refused peer had host-c start a server";
  }

  const Outcome served = A().Automate({"--machine", "host-c", "Oskarn.SimpleOskarn", "AreYouThere"});
  EXPECT_EQ(Failure(served), "");
  EXPECT_EQ(served.out, "true\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ThreeHostsRefusalTest,
    ::testing::Values(RefusalRow{"plaintext_peer_on_the_port", nullptr, false},
                      RefusalRow{"login_pinning_another_hosts_certificate", "host-c-wrong-key", false},
                      RefusalRow{"removed_account", "host-c-removed", false},
                      RefusalRow{"account_without_launch_right", "host-c-access-only", false},
                      RefusalRow{"account_without_access_right", "host-c-launch-only", true}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

struct LostClientRow {
  const char* name;
  bool cableCut;  // host-a's cable is pulled first, so nothing of the client's end reaches host-c
};
void PrintTo(const LostClientRow& row, std::ostream* out) { *out << row.name; }

class ThreeHostsLostClientTest : public ThreeHostsTest, public ::testing::WithParamInterface<LostClientRow> {};

TEST_P(ThreeHostsLostClientTest, ReleasesItsObjectWithinTheKeepAliveBoundAndTheServerEnds) {
  ClientProcess admin = A().Admin();
  ConnectTo(A(), admin, "host-c");
  const std::vector<pid_t> servers = C().PartServers();
  ASSERT_EQ(servers.size(), 1u) << "COM on host-c started the part server for host-a's client";
  const std::vector<pid_t> clients = A().ClientProcesses();
  ASSERT_EQ(clients.size(), 1u);
  if (GetParam().cableCut) {
    ASSERT_EQ(network_.SetCable(kHostA, false), "");
  }

  ASSERT_EQ(::kill(clients[0], SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(A().Machine().WaitExit(admin.pid()), 128 + SIGKILL);
  // Host-c notices a lost peer within the bound plus a sixth of it; then the link closes, the
  // object is released and the server COM started ends with its last object.
  constexpr int kMarginMs = 8000;
  const auto bound = std::chrono::milliseconds(kKeepAliveSeconds * 1000 + kKeepAliveSeconds * 1000 / 6 + kMarginMs);
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  };
  if (!C().Machine().WaitExit(servers[0], static_cast<int>((bound - since()).count())).has_value()) {
    const bool late = C().Machine().WaitExit(servers[0], 60000).has_value();
    ADD_FAILURE() << "the part server on host-c still ran " << bound.count()
                  << " ms after its only client was lost; "
                  << (late ? "it ended after " + std::to_string(since().count()) + " ms"
                           : std::string("it did not end within a minute more either"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ThreeHostsLostClientTest,
                         ::testing::Values(LostClientRow{"client_killed", false},
                                           LostClientRow{"client_killed_behind_a_pulled_cable", true}),
                         [](const ::testing::TestParamInfo<LostClientRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
