// A call to an object on another machine, through the whole channel, against a raw TLS 1.3
// ping-pong of the same bytes, measured in the same binary.
//
// Two simulated machines on loopback (remote_machine_setup.h): this process is the client
// machine; the server machine is an activation service with remote access on, the test server
// registered and one account (launch and access) whose login the client has imported. One
// object is made there with CoCreateInstanceEx before any benchmark runs. A call then goes
//
//   proxy -> TLS link (route apartment:{GUID}) -> the server's own TLS end and stub -> back
//
// since the service hands the link's connection to the server process before the handshake
// (docs/remote.md, "The route to a server"); so against the raw ping-pong it adds the server's
// event loop and the marshaling at both ends. service_cpu_us shows that the service does nothing
// for a call.
//
//   BM_RawTlsPingPong/<call>_frames   a blocking OpenSSL ping-pong between this process and a
//                                     child, with the link's contexts (TLS 1.3, the machine's
//                                     and the account's Ed25519 identities, the same pinning),
//                                     each message one TLS record of the size the call's
//                                     request or reply takes on the link (measured below)
//   BM_RemoteEarlyBoundCall           ITestServer::ProcessId (no argument, a long back) through
//                                     the vtable proxy
//   BM_RemoteLateBoundInvoke          the same method by IDispatch::Invoke; ratio_to_early_bound
//                                     as well
//
// The sizes are measured, not computed: a hundred calls are made before the benchmarks run and
// the TCP payload bytes of the link's socket (TCP_INFO) are counted; a call's request and reply
// are each one chunk in one TLS record, so the raw messages carry the counted bytes less the
// record's overhead (5 header bytes, 1 content type, 16 of AEAD tag). Every run reports the
// bytes its socket carried per iteration (request_bytes, reply_bytes), so the equality shows.
//
// Wall time is the measure (the work is shared with other processes); the CPU column is this
// process's own, and counters give the CPU time per iteration of the other processes on the path
// (peer_cpu_us, service_cpu_us, server_cpu_us). ratio_to_raw divides a call's time per iteration
// by the median of the reported raw runs of its frame sizes (they run just before it).
//
// The test server ends 120 s after it started whatever happens, so a run must end before that
// (the default settings take about 15 s with --benchmark_repetitions=5); a call that fails stops
// its benchmark with an error. Cleaning up (the service stopped, every process under the run's
// HOME killed, the temporary directories removed) happens at the end, and when this process dies
// early, in a small child forked first that waits for its end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/automation/variant.h"
#include "platform/com/com_ptr.h"
#include "platform/com/hresult.h"
#include "platform/remote/identity.h"
#include "platform/remote/known_machines.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/remote_paths.h"
#include "platform/remote/tls_context.h"
#include "tests/activation/remote_machine_setup.h"

extern char** environ;

namespace {

using activation::testing::IsolatedMachine;

constexpr const char* kPeerSwitch = "--raw-tls-peer";
constexpr int kPeerListenFd = 3;
// A TLS 1.3 record around n bytes: header, inner content type, AEAD tag.
constexpr size_t kTlsRecordOverhead = 5 + 1 + 16;
constexpr int kSizingCalls = 100;

bool ReadFull(SSL* ssl, uint8_t* p, size_t n) {
  while (n) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(SSL* ssl, const uint8_t* p, size_t n) {
  while (n) {
    int w = SSL_write(ssl, p, static_cast<int>(n));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The raw peer: the server machine's side of the ping-pong, in a process of its own, started as
// `remote_call_benchmark --raw-tls-peer CONFIG_HOME REQUEST REPLY` with its listening socket as
// fd 3. It proves itself with the machine's identity and lets in the accounts of its remote.conf,
// as the entry point does, then answers every request of REQUEST bytes with REPLY bytes until the
// connection ends.
int RawPeerMain(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 5) return 2;
  const remote::RemotePaths paths = remote::RemotePaths::Under(argv[2]);
  const size_t request = std::strtoul(argv[3], nullptr, 10), reply = std::strtoul(argv[4], nullptr, 10);
  auto identity = remote::Identity::Load(paths.machineKey(), paths.machineCertificate());
  auto config = remote::LoadMachineConfig(paths);
  if (!identity || !config) {
    std::fprintf(stderr, "raw TLS peer: %s\n", (!identity ? identity.error() : config.error()).message.c_str());
    return 1;
  }
  auto context = remote::TlsContext::Create(remote::TlsRole::kServer, identity.value());
  if (!context) return 1;
  const remote::PeerCheck check = [&](const remote::Fingerprint& fp) {
    const remote::Account* account = config.value().FindAccount(fp);
    return account && account->HasAnyRight();
  };
  int fd = ::accept4(kPeerListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(kPeerListenFd);
  if (fd < 0) return 1;
  NoDelay(fd);
  SSL* ssl = context.value()->NewConnection(fd, &check);
  if (ssl && SSL_accept(ssl) == 1) {
    std::vector<uint8_t> in(request), out(reply, 0x5a);
    while (ReadFull(ssl, in.data(), request) && WriteFull(ssl, out.data(), reply)) {
    }
  }
  SSL_free(ssl);
  ::close(fd);
  return 0;
}

// Reads what a pipe gives until it closes.
std::string ReadUntilClosed(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Cleans up when this process cannot: forked before anything else runs (no thread exists yet),
// it waits for this process's end, seen as its pipe closing, then stops the service of the run,
// kills what still runs under the run's HOME and removes the directory. After a normal end,
// which cleans up itself, it finds no directory and ends at once.
class Janitor {
 public:
  Janitor() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      Run(fds[0]);
      ::_exit(0);
    }
    ::close(fds[0]);
    if (pid_ < 0) {
      ::close(fds[1]);
      return;
    }
    fd_ = fds[1];
  }
  ~Janitor() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) IsolatedMachine::WaitForExit(pid_, 30000);
  }
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // The run's root directory, to clean up after this process.
  void Watch(const std::string& root) {
    if (fd_ >= 0) (void)!::write(fd_, root.data(), root.size());
  }

 private:
  static void Run(int fd) {
    // Ctrl-C reaches the whole process group; the janitor must outlive it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
    const std::string root = ReadUntilClosed(fd);
    std::error_code ignored;
    if (root.empty() || !std::filesystem::exists(root, ignored)) return;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    IsolatedMachine::RunProgram({IsolatedMachine::ServiceProgram(), "--stop"});
    const std::string mark = std::string("HOME=") + root;
    std::vector<pid_t> victims;
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* entry = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/environ", std::ios::binary);
        std::string variable;
        while (std::getline(in, variable, '\0'))
          if (variable == mark) {
            victims.push_back(pid);
            break;
          }
      }
      ::closedir(proc);
    }
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    for (pid_t pid : victims) IsolatedMachine::WaitForExit(pid, 5000);
    std::filesystem::remove_all(root, ignored);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// TCP payload bytes a set of sockets has sent and received.
struct TcpBytes {
  uint64_t sent = 0;
  uint64_t received = 0;
};

TcpBytes CountTcpBytes(const std::vector<int>& sockets) {
  TcpBytes total;
  for (int fd : sockets) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    total.sent += info.tcpi_bytes_sent;
    total.received += info.tcpi_bytes_received;
  }
  return total;
}

// This process's TCP sockets connected to 127.0.0.1:port: the links to the server machine.
std::vector<int> SocketsTo(int port) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == own) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// CPU seconds another process has used so far; negative when its clock cannot be read.
double CpuSecondsOf(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What one run cost beside its wall time: the bytes its sockets carried and the CPU time of the
// other processes on its path, per iteration.
class RunMeter {
 public:
  RunMeter(std::vector<int> sockets, std::vector<std::pair<std::string, pid_t>> processes)
      : sockets_(std::move(sockets)), processes_(std::move(processes)) {
    for (const auto& process : processes_) cpuAtStart_.push_back(CpuSecondsOf(process.second));
    bytesAtStart_ = CountTcpBytes(sockets_);
    start_ = std::chrono::steady_clock::now();
  }

  // Sets the counters; the wall time per iteration in seconds.
  double Finish(benchmark::State& state) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    if (!sockets_.empty()) {
      TcpBytes bytes = CountTcpBytes(sockets_);
      state.counters["request_bytes"] = static_cast<double>(bytes.sent - bytesAtStart_.sent) / n;
      state.counters["reply_bytes"] = static_cast<double>(bytes.received - bytesAtStart_.received) / n;
    }
    for (size_t i = 0; i < processes_.size(); ++i) {
      double now = CpuSecondsOf(processes_[i].second);
      if (now >= 0 && cpuAtStart_[i] >= 0) state.counters[processes_[i].first + "_cpu_us"] = (now - cpuAtStart_[i]) * 1e6 / n;
    }
    return seconds / n;
  }

 private:
  std::vector<int> sockets_;
  std::vector<std::pair<std::string, pid_t>> processes_;
  std::vector<double> cpuAtStart_;
  TcpBytes bytesAtStart_;
  std::chrono::steady_clock::time_point start_;
};

// The bytes one call puts on the link: TCP payload, TLS records included.
struct CallWire {
  uint64_t request = 0;
  uint64_t reply = 0;
};

// The client's side of the raw ping-pong, with the peer process it started. The client proves
// itself with the account's identity from the login and accepts only the pinned machine
// certificate, as the link does.
class RawTlsClient {
 public:
  RawTlsClient(const std::string& serverConfig, const remote::MachineLogin& login, size_t request, size_t reply)
      : request_(request, 0xa5), reply_(reply), pinned_(login.machine.fingerprint) {
    check_ = [this](const remote::Fingerprint& fp) { return fp == pinned_; };
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error_ = std::string("cannot listen on loopback: ") + std::strerror(errno);
      if (listener >= 0) ::close(listener);
      return;
    }
    std::string program = std::filesystem::canonical("/proc/self/exe").string();
    std::string requestText = std::to_string(request), replyText = std::to_string(reply);
    std::string config = serverConfig;
    char* argv[] = {program.data(), const_cast<char*>(kPeerSwitch), config.data(), requestText.data(),
                    replyText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listener, kPeerListenFd);
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(listener);
    if (spawned != 0) {
      pid_ = -1;
      error_ = std::string("cannot start the raw peer: ") + std::strerror(spawned);
      return;
    }
    auto context = remote::TlsContext::Create(remote::TlsRole::kClient, login.account);
    if (!context) {
      error_ = context.error().message;
      return;
    }
    context_ = context.value();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error_ = std::string("cannot connect to the raw peer: ") + std::strerror(errno);
      return;
    }
    NoDelay(fd_);
    // A peer that stops answering ends the run instead of hanging it.
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl_ = context_->NewConnection(fd_, &check_);
    if (!ssl_ || SSL_connect(ssl_) != 1) {
      error_ = "the raw TLS handshake failed";
      return;
    }
    // One round first, so that nothing of the handshake is left to count.
    if (!RoundTrip()) error_ = "the raw peer does not answer";
  }
  ~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);  // the peer reads the end and leaves
    if (pid_ > 0 && !IsolatedMachine::WaitForExit(pid_, 5000)) {
      ::kill(pid_, SIGKILL);
      IsolatedMachine::WaitForExit(pid_, 5000);
    }
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

  bool RoundTrip() {
    return WriteFull(ssl_, request_.data(), request_.size()) && ReadFull(ssl_, reply_.data(), reply_.size());
  }

 private:
  std::vector<uint8_t> request_, reply_;
  remote::Fingerprint pinned_;
  remote::PeerCheck check_;
  std::shared_ptr<remote::TlsContext> context_;
  pid_t pid_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string error_;
};

// What the benchmarks share, set up once by main.
struct Run {
  std::string serverConfig;
  remote::MachineLogin login;
  ComPtr<ITestServer> remote;  // made on the server machine
  std::vector<int> linkSockets;
  pid_t servicePid = 0;
  pid_t serverPid = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<RawTlsClient>> rawClients;
  // Seconds per iteration of every run so far, with its iteration count.
  std::map<std::string, std::vector<std::pair<int64_t, double>>> seconds;
};
Run* g_run = nullptr;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void Record(benchmark::State& state, const std::string& key, double seconds) {
  if (state.iterations() > 0 && !state.error_occurred()) g_run->seconds[key].emplace_back(state.iterations(), seconds);
}

// The median over the reported runs of a benchmark. The library first runs a benchmark with
// fewer iterations to size it; the runs it reports (every repetition) have the largest count.
double Baseline(const std::string& key) {
  const auto& runs = g_run->seconds[key];
  int64_t reported = 0;
  for (const auto& run : runs) reported = std::max(reported, run.first);
  std::vector<double> values;
  for (const auto& run : runs)
    if (run.first == reported) values.push_back(run.second);
  return Median(std::move(values));
}

void ReportRatio(benchmark::State& state, const std::string& counter, const std::string& baseline, double seconds) {
  double base = Baseline(baseline);
  if (base > 0) state.counters[counter] = seconds / base;
}

void BM_RawTlsPingPong(benchmark::State& state, CallWire wire, std::string key) {
  auto& client = g_run->rawClients[{wire.request, wire.reply}];
  if (!client)
    client = std::make_unique<RawTlsClient>(g_run->serverConfig, g_run->login, wire.request - kTlsRecordOverhead,
                                            wire.reply - kTlsRecordOverhead);
  if (!client->error().empty()) return state.SkipWithError(client->error().c_str());
  RunMeter meter({client->fd()}, {{"peer", client->pid()}});
  for (auto _ : state) {
    if (!client->RoundTrip()) {
      state.SkipWithError("the raw peer stopped answering");
      break;
    }
  }
  Record(state, key, meter.Finish(state));
}

RunMeter RemoteMeter() {
  return RunMeter(g_run->linkSockets, {{"service", g_run->servicePid}, {"server", g_run->serverPid}});
}

void BM_RemoteEarlyBoundCall(benchmark::State& state) {
  ITestServer* server = g_run->remote.get();
  LONG pid = 0;
  RunMeter meter = RemoteMeter();
  for (auto _ : state) {
    if (HRESULT hr = server->ProcessId(&pid); FAILED(hr)) {
      state.SkipWithError(("the call failed with " + HResultHex(hr)).c_str());
      break;
    }
  }
  double seconds = meter.Finish(state);
  ReportRatio(state, "ratio_to_raw", "raw_early", seconds);
  // The figure of the benchmark table: a remote call against a raw TLS 1.3 round trip of the
  // same bytes, in microseconds.
  if (double base = Baseline("raw_early"); base > 0) {
    state.counters["ratio"] = seconds / base;
    state.counters["figure"] = seconds * 1e6;
    state.counters["baseline"] = base * 1e6;
  }
  Record(state, "remote_early", seconds);
}

HRESULT InvokeProcessId(IDispatch* dispatch) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = dispatch->Invoke(ITestServer::DISPID_ProcessId, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr,
                                nullptr);
  VariantClear(&result);
  return hr;
}

void BM_RemoteLateBoundInvoke(benchmark::State& state) {
  IDispatch* dispatch = g_run->remote.get();
  RunMeter meter = RemoteMeter();
  for (auto _ : state) {
    if (HRESULT hr = InvokeProcessId(dispatch); FAILED(hr)) {
      state.SkipWithError(("Invoke failed with " + HResultHex(hr)).c_str());
      break;
    }
  }
  double seconds = meter.Finish(state);
  ReportRatio(state, "ratio_to_raw", "raw_late", seconds);
  ReportRatio(state, "ratio_to_early_bound", "remote_early", seconds);
}

// The bytes one call puts on the link, counted over kSizingCalls calls; an error when the count
// is not a whole number of bytes per call (something else travelled meanwhile) or no record fits.
Result<CallWire> MeasureCall(const std::function<HRESULT()>& call) {
  for (int i = 0; i < 10; ++i)
    if (HRESULT hr = call(); FAILED(hr)) return MakeError(hr, "a call failed");
  TcpBytes before = CountTcpBytes(g_run->linkSockets);
  for (int i = 0; i < kSizingCalls; ++i)
    if (HRESULT hr = call(); FAILED(hr)) return MakeError(hr, "a call failed");
  TcpBytes after = CountTcpBytes(g_run->linkSockets);
  const uint64_t sent = after.sent - before.sent, received = after.received - before.received;
  if (sent % kSizingCalls || received % kSizingCalls)
    return MakeError(E_UNEXPECTED, "the link carried " + std::to_string(sent) + " and " + std::to_string(received) +
                                       " bytes for " + std::to_string(kSizingCalls) + " calls");
  CallWire wire{sent / kSizingCalls, received / kSizingCalls};
  if (wire.request <= kTlsRecordOverhead || wire.reply <= kTlsRecordOverhead)
    return MakeError(E_UNEXPECTED, "a call's message is smaller than a TLS record");
  return wire;
}

std::string Describe(const CallWire& wire) {
  return std::to_string(wire.request) + " / " + std::to_string(wire.reply) + " bytes (TLS records; " +
         std::to_string(wire.request - kTlsRecordOverhead) + " / " + std::to_string(wire.reply - kTlsRecordOverhead) +
         " inside)";
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "remote_call_benchmark: %s\n", message.c_str());
  return 1;
}

// Sets up both machines and the objects, then runs the benchmarks. Everything it made is let go
// before it returns; the IsolatedMachine's End does the rest.
int SetUpAndRun(IsolatedMachine& env) {
  activation::testing::RemoteMachines machines(&env);
  activation::testing::RemoteMachinesOptions options;
  options.accounts = {{"alice", true, true, "machine-b"}};
  options.serverPrograms = {IsolatedMachine::TestProgram("activation_test_server")};
  // What vantoro-remote and the service print goes to standard error, so that standard output
  // carries the report alone (--benchmark_format=json).
  std::fflush(stdout);
  int savedStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::string failure = machines.Start(options);
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  if (!failure.empty()) {
    machines.AsServer();
    return Fail(failure);
  }

  Run run;
  g_run = &run;
  int result = [&] {
    run.serverConfig = machines.serverConfig();
    auto login = remote::LoadMachineLogin(remote::RemotePaths::Under(machines.clientConfig()), "machine-b");
    if (!login) return Fail("no login for machine-b: " + login.error().message);
    run.login = login.value();

    std::u16string name = u"machine-b";
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI entry{&IID_ITestServer, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &entry);
    if (FAILED(hr) || FAILED(entry.hr))
      return Fail("CoCreateInstanceEx on machine-b gave " + HResultHex(FAILED(hr) ? hr : entry.hr) + " " +
                  activation::protocol::TakeErrorDescription());
    run.remote = ComPtr<ITestServer>::Attach(static_cast<ITestServer*>(entry.pItf));
    LONG pid = 0;
    if (FAILED(hr = run.remote->ProcessId(&pid))) return Fail("the first remote call gave " + HResultHex(hr));
    run.serverPid = static_cast<pid_t>(pid);
    env.Track(run.serverPid);
    run.servicePid = static_cast<pid_t>(env.ServicePid());

    run.linkSockets = SocketsTo(machines.port());
    if (run.linkSockets.empty()) return Fail("no link to machine-b's port in this process");
    auto early = MeasureCall([&] { return run.remote->ProcessId(&pid); });
    if (!early) return Fail("sizing the early-bound call: " + early.error().message);
    auto late = MeasureCall([&] { return InvokeProcessId(run.remote.get()); });
    if (!late) return Fail("sizing the late-bound Invoke: " + late.error().message);
    benchmark::AddCustomContext("early_bound_call_request_reply", Describe(early.value()));
    benchmark::AddCustomContext("late_bound_invoke_request_reply", Describe(late.value()));

    // In this order: each call runs after the raw ping-pong of its own sizes.
    auto shape = [](benchmark::internal::Benchmark* b) {
      b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
    };
    shape(benchmark::RegisterBenchmark("BM_RawTlsPingPong/early_bound_frames", BM_RawTlsPingPong, early.value(),
                                       std::string("raw_early")));
    shape(benchmark::RegisterBenchmark("BM_RemoteEarlyBoundCall", BM_RemoteEarlyBoundCall));
    shape(benchmark::RegisterBenchmark("BM_RawTlsPingPong/late_bound_frames", BM_RawTlsPingPong, late.value(),
                                       std::string("raw_late")));
    shape(benchmark::RegisterBenchmark("BM_RemoteLateBoundInvoke", BM_RemoteLateBoundInvoke));
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }();
  run.rawClients.clear();
  run.remote = nullptr;
  g_run = nullptr;
  machines.AsServer();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kPeerSwitch) == 0) return RawPeerMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Janitor janitor;
  IsolatedMachine env;
  std::string failure = env.Begin();
  if (!failure.empty()) return Fail(failure);
  janitor.Watch(env.root());
  int result = SetUpAndRun(env);
  if (int leftBehind = env.End()) {
    std::fprintf(stderr, "remote_call_benchmark: %d proxies left behind\n", leftBehind);
    result = 1;
  }
  benchmark::Shutdown();
  return result;
}
