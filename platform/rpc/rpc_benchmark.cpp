// Round trips and transfers through the channel against a raw Unix-socket ping-pong of the same
// bytes, measured in the same binary. Each channel benchmark reports ratio_to_raw: its time per
// iteration divided by that of its baseline (run just before it; with repetitions, the median of
// the baseline's runs). Wall time is the measure (the work is shared with another process); the
// CPU column is this process's own.
//
// The figures that scripts/bench.sh prints report three counters besides: figure and baseline in
// microseconds, and ratio = figure / baseline (goals in scripts/bench_goals.tsv):
//   BM_EarlyBoundCall          a call against the raw ping-pong of the same bytes
//   BM_CallWithNestedCallback  a call with one callback inside against a raw two-hop exchange
//   BM_CpuPerCall              CPU of both processes per call against that of the raw ping-pong
//   BM_Broadcast/N             an event to N sinks, each in a process of its own, against N bare
//                              calls of the same event member to the same sinks
//   BM_RawPollPingPong, BM_RawPollTwoHop  (not goals) the raw exchanges with a poll before every
//                              read on both sides against the plain ones: the floor of any wait
//                              that polls
//
// Other goals: late-bound Invoke <= 1.3x early-bound; 10,000 and 100,000 rows of five fields
// within 2x the raw transfer of the same bytes.
//
// Besides the headline, each channel benchmark reports peer_cpu_us, the CPU time the peer process
// spent per iteration, and the row transfers report channel_ratio_to_raw: the whole call less the
// same Rows call made in-process on a local object (the object's copy and the caller's freeing
// of the rows, BM_LocalRows), divided by the raw transfer. It isolates what the channel adds.
// They also report floor_ratio_to_raw, (local call + raw transfer) / raw transfer: the ratio a
// channel whose own work cost nothing would still show, since the object's copy and the caller's
// freeing happen in every such call and the bytes must still cross. When that floor is above the
// goal, no channel meets it with this object.
// BM_EncodeRows and BM_DecodeRows give the codec's part of that per row, in-process.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/messages.h"
#include "platform/rpc/testing/calc_object.h"
#include "platform/rpc/testing/channel_pair.h"
#include "platform/rpc/testing/no_objects.h"
#include "platform/rpc/testing/peer_main.h"
#include "platform/rpc/testing/peer_process.h"
#include "platform/rpc/testing/test_hub.h"
#include "platform/rpc/testing/test_objects.h"
#include "platform/rpc/internal/value_codec.h"

namespace {

using rpc::testing::ICalc;

// Seconds per iteration of each baseline, one entry per run (--benchmark_repetitions runs every
// benchmark several times in a row); a ratio is taken against their median, so one noisy run of
// the baseline does not swing every ratio after it.
std::map<std::string, std::vector<double>> g_baseline;

void RecordBaseline(const std::string& name, double seconds) { g_baseline[name].push_back(seconds); }

// The median of a baseline's runs so far, or 0 when it has none.
double Baseline(const std::string& name) {
  auto it = g_baseline.find(name);
  if (it == g_baseline.end() || it->second.empty()) return 0;
  std::vector<double> runs = it->second;
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

// CPU time of a process's main thread so far, in nanoseconds (its first schedstat field).
uint64_t ProcessCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

// CPU time of the calling thread so far, in nanoseconds.
uint64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The counters of a figure of scripts/bench_goals.tsv, in microseconds.
void ReportFigure(benchmark::State& state, double figureSeconds, double baselineSeconds) {
  if (baselineSeconds <= 0) return;
  state.counters["figure"] = figureSeconds * 1e6;
  state.counters["baseline"] = baselineSeconds * 1e6;
  state.counters["ratio"] = figureSeconds / baselineSeconds;
}

// A child process that answers each request of requestSize bytes with replySize bytes; with
// twoHop it first sends a callback message of replySize bytes and waits for its answer.
class RawPeer {
 public:
  // pollFirst: both sides wait in poll before each read, as an event-driven peer that watches more
  // than one descriptor must (BM_RawPollPingPong).
  RawPeer(size_t requestSize, size_t replySize, bool twoHop, bool pollFirst = false)
      : request_(requestSize, 1), reply_(replySize, 2), pollFirst_(pollFirst) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::vector<uint8_t> in(std::max(requestSize, replySize)), out(replySize, 3);
      for (;;) {
        if (!ReadAll(fds[1], in.data(), requestSize, pollFirst)) ::_exit(0);
        if (twoHop) {
          WriteAll(fds[1], out.data(), replySize);
          if (!ReadAll(fds[1], in.data(), requestSize, pollFirst)) ::_exit(0);
        }
        WriteAll(fds[1], out.data(), replySize);
      }
    }
    ::close(fds[1]);
    fd_ = fds[0];
    twoHop_ = twoHop;
  }
  ~RawPeer() {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  void RoundTrip() {
    WriteAll(fd_, request_.data(), request_.size());
    if (twoHop_) {
      ReadAll(fd_, reply_.data(), reply_.size(), pollFirst_);
      WriteAll(fd_, request_.data(), request_.size());
    }
    ReadAll(fd_, reply_.data(), reply_.size(), pollFirst_);
  }

 private:
  static bool ReadAll(int fd, uint8_t* p, size_t n, bool pollFirst = false) {
    while (n) {
      if (pollFirst) {
        pollfd one{fd, POLLIN, 0};
        ::poll(&one, 1, -1);
      }
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static void WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  std::vector<uint8_t> request_, reply_;
  bool pollFirst_ = false;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool twoHop_ = false;
};

// The peer program serving the channel benchmarks, started once.
class ChannelPeer {
 public:
  static ChannelPeer& Get() {
    static ChannelPeer* peer = new ChannelPeer();
    return *peer;
  }
  ICalc* calc() { return calc_.get(); }
  // The CPU time the peer has used so far, in nanoseconds.
  uint64_t CpuNs() const { return ProcessCpuNs(pid()); }
  pid_t pid() const { return static_cast<pid_t>(process_.processId()); }

 private:
  ChannelPeer() {
    rpc::testing::EnsureApplication();
    home_ = new QTemporaryDir();
    std::string runtime = home_->path().toStdString() + "/run";
    ::mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", home_->path().toStdString().c_str(), 1);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoRegisterMarshalTypeLib(rpc::testing::CalcTypeLib());
    const char* build = std::getenv("VANTORO_BUILD_DIR");
    std::string path = std::string(build ? build : ".") + "/tests/rpc_test_peer";
    process_.start(QString::fromStdString(path), {"serve"});
    std::string ref;
    rpc::testing::SpinUntil(
        [&] {
          while (process_.canReadLine()) {
            std::string line = process_.readLine().trimmed().toStdString();
            if (line.rfind("calc ", 0) == 0) ref = line.substr(5);
            if (line == "ready") return true;
          }
          return false;
        },
        10000);
    std::vector<uint8_t> bytes;
    if (MarshalledReferenceFromText(ref, &bytes)) CoUnmarshalInterface(bytes, ICalc::iid, calc_.put_void());
    if (!calc_) std::fprintf(stderr, "rpc_benchmark: no peer (set VANTORO_BUILD_DIR to the build directory)\n");
  }
  QProcess process_;
  QTemporaryDir* home_;
  ComPtr<ICalc> calc_;
};

// Bytes of the CALL and REPLY frames of Add(a, b): header, call header, two tagged I4 values.
constexpr size_t kAddCallBytes = rpc::kFrameHeaderSize + 32 + 2 + 2 * 6;
constexpr size_t kAddReplyBytes = rpc::kFrameHeaderSize + 9 + 2 + 6;

double SecondsPerIteration(std::chrono::steady_clock::time_point start, int64_t iterations) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(iterations);
}

void ReportRatio(benchmark::State& state, const std::string& baseline, double seconds) {
  if (double base = Baseline(baseline); base > 0) state.counters["ratio_to_raw"] = seconds / base;
}

// Measures the peer's CPU time over a benchmark's loop.
class PeerCpu {
 public:
  PeerCpu() : start_(ChannelPeer::Get().CpuNs()) {}
  void Report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["peer_cpu_us"] =
        static_cast<double>(ChannelPeer::Get().CpuNs() - start_) / 1e3 / static_cast<double>(state.iterations());
  }

 private:
  uint64_t start_;
};

void BM_RawPingPongSmall(benchmark::State& state) {
  RawPeer peer(kAddCallBytes, kAddReplyBytes, false);
  const uint64_t cpuStart = ThreadCpuNs() + ProcessCpuNs(peer.pid());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) peer.RoundTrip();
  RecordBaseline("small", SecondsPerIteration(start, state.iterations()));
  // Both processes' CPU per round trip, the baseline of BM_CpuPerCall.
  if (state.iterations() > 0)
    RecordBaseline("small_cpu", static_cast<double>(ThreadCpuNs() + ProcessCpuNs(peer.pid()) - cpuStart) / 1e9 /
                                    static_cast<double>(state.iterations()));
}

// Figure and baseline measured in alternating blocks within one benchmark, so that both see the
// same load of a busy machine; the counters give the medians of the blocks' wall time (or CPU
// time of both processes) per operation. The benchmark's own time is the figure's alone.
class Interleaved {
 public:
  static constexpr int kBlock = 128;
  // cpu: the CPU time of this thread plus that of the other process (the pids given to Run)
  // instead of wall time.
  explicit Interleaved(bool cpu = false) : cpu_(cpu) {}

  template <class Op, class Base>
  void Run(benchmark::State& state, Op op, Base base, pid_t figurePid, pid_t basePid) {
    int inBlock = 0;
    uint64_t blockStart = Now(figurePid);
    for (auto _ : state) {
      op();
      if (++inBlock < kBlock) continue;
      figure_.push_back(static_cast<double>(Now(figurePid) - blockStart) / kBlock);
      state.PauseTiming();
      const uint64_t b = Now(basePid);
      for (int i = 0; i < kBlock; ++i) base();
      baseline_.push_back(static_cast<double>(Now(basePid) - b) / kBlock);
      state.ResumeTiming();
      inBlock = 0;
      blockStart = Now(figurePid);
    }
  }
  void Report(benchmark::State& state) {
    if (figure_.empty() || baseline_.empty()) return;
    ReportFigure(state, Median(figure_) / 1e9, Median(baseline_) / 1e9);
  }

 private:
  uint64_t Now(pid_t other) const {
    if (cpu_) return ThreadCpuNs() + ProcessCpuNs(other);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  static double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
  bool cpu_;
  std::vector<double> figure_, baseline_;
};

void BM_EarlyBoundCall(benchmark::State& state) {
  ICalc* calc = ChannelPeer::Get().calc();
  if (!calc) return state.SkipWithError("no peer");
  int32_t sum = 0;
  RawPeer raw(kAddCallBytes, kAddReplyBytes, false);
  PeerCpu peer;
  Interleaved measure;
  auto start = std::chrono::steady_clock::now();
  measure.Run(state, [&] { calc->Add(1, 2, &sum); }, [&] { raw.RoundTrip(); }, 0, 0);
  double s = SecondsPerIteration(start, state.iterations());
  peer.Report(state);
  RecordBaseline("early", s);
  ReportRatio(state, "small", s);
  measure.Report(state);
}

// The floor of any peer that waits in poll: the same raw ping-pong with a poll before each read on
// both sides, against the plain one. A channel whose waits poll cannot do better than this ratio.
void BM_RawPollPingPong(benchmark::State& state) {
  RawPeer polling(kAddCallBytes, kAddReplyBytes, false, true);
  RawPeer raw(kAddCallBytes, kAddReplyBytes, false);
  Interleaved measure;
  measure.Run(state, [&] { polling.RoundTrip(); }, [&] { raw.RoundTrip(); }, 0, 0);
  measure.Report(state);
}

// The same floor for the two-hop exchange of BM_CallWithNestedCallback.
void BM_RawPollTwoHop(benchmark::State& state) {
  RawPeer polling(kAddCallBytes + 40, kAddReplyBytes + 40, true, true);
  RawPeer raw(kAddCallBytes + 40, kAddReplyBytes + 40, true);
  Interleaved measure;
  measure.Run(state, [&] { polling.RoundTrip(); }, [&] { raw.RoundTrip(); }, 0, 0);
  measure.Report(state);
}

// The same calls as BM_EarlyBoundCall, measured by the CPU time that both processes spend on one,
// against both processes' CPU per raw round trip.
void BM_CpuPerCall(benchmark::State& state) {
  ICalc* calc = ChannelPeer::Get().calc();
  if (!calc) return state.SkipWithError("no peer");
  int32_t sum = 0;
  RawPeer raw(kAddCallBytes, kAddReplyBytes, false);
  Interleaved measure(true);
  measure.Run(state, [&] { calc->Add(1, 2, &sum); }, [&] { raw.RoundTrip(); }, ChannelPeer::Get().pid(), raw.pid());
  measure.Report(state);
}

void BM_LateBoundInvoke(benchmark::State& state) {
  ICalc* calc = ChannelPeer::Get().calc();
  if (!calc) return state.SkipWithError("no peer");
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = args[1].vt = VT_I4;
  args[0].lVal = 2;
  args[1].lVal = 1;
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  PeerCpu peer;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) calc->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  double s = SecondsPerIteration(start, state.iterations());
  peer.Report(state);
  ReportRatio(state, "small", s);
  if (double early = Baseline("early"); early > 0) state.counters["ratio_to_early_bound"] = s / early;
}

void BM_RawTwoHop(benchmark::State& state) {
  RawPeer peer(kAddCallBytes + 40, kAddReplyBytes + 40, true);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) peer.RoundTrip();
  RecordBaseline("twohop", SecondsPerIteration(start, state.iterations()));
}

void BM_CallWithNestedCallback(benchmark::State& state) {
  ICalc* calc = ChannelPeer::Get().calc();
  if (!calc) return state.SkipWithError("no peer");
  ComPtr<rpc::testing::TestSink> sink = rpc::testing::TestSink::Create();
  sink->onInvoke = [](const rpc::testing::TestSink::Call& call) { return call.args[0]; };
  OleVariant arg(int32_t{5});
  VARIANT result;
  VariantInit(&result);
  RawPeer raw(kAddCallBytes + 40, kAddReplyBytes + 40, true);
  PeerCpu peer;
  Interleaved measure;
  auto start = std::chrono::steady_clock::now();
  measure.Run(
      state,
      [&] {
        calc->Callback(sink.get(), arg.Raw(), &result);
        VariantClear(&result);
        if (sink->calls.size() > 1024) sink->calls.clear();
      },
      [&] { raw.RoundTrip(); }, 0, 0);
  const double s = SecondsPerIteration(start, state.iterations());
  ReportRatio(state, "twohop", s);
  measure.Report(state);
  peer.Report(state);
  sink->onInvoke = nullptr;
  sink->calls.clear();
}

// A hub in this process and sinks in processes of their own (rpc_test_peer quietsink), as a part
// server broadcasts to its clients. Sink processes are started as a benchmark asks for more;
// extra ones are unadvised.
class BroadcastBed {
 public:
  static BroadcastBed& Get() {
    static BroadcastBed* bed = new BroadcastBed();
    return *bed;
  }
  IDispatch* hub() { return hub_.get(); }
  // Exactly n sinks advised on the hub, or false.
  bool Sinks(size_t n) {
    auto* hub = static_cast<rpc::testing::TestHub*>(hub_.get());
    while (Advised() < n) {
      const size_t before = Advised();
      std::string ref = rpc::testing::MarshalToText(hub_.get(), IID_IDispatch);
      peers_.push_back(std::make_unique<rpc::testing::Peer>(QStringList{"quietsink", QString::fromStdString(ref)}));
      if (!peers_.back()->ready() || Advised() != before + 1) return false;
    }
    ComPtr<IConnectionPoint> point;
    hub->FindConnectionPoint(rpc::testing::IID_ITestEvents, point.put());
    for (size_t cookie = hub->sinks.size(); cookie > 0 && Advised() > n; --cookie)
      if (hub->sinks[cookie - 1]) point->Unadvise(static_cast<DWORD>(cookie));
    return Advised() == n;
  }
  // The advised sinks, in cookie order.
  std::vector<ComPtr<IDispatch>> SinkEvents() {
    std::vector<ComPtr<IDispatch>> out;
    for (auto& sink : static_cast<rpc::testing::TestHub*>(hub_.get())->sinks) {
      ComPtr<IDispatch> events;
      if (sink && SUCCEEDED(sink->QueryInterface(rpc::testing::IID_ITestEvents, events.put_void())))
        out.push_back(events);
    }
    return out;
  }

 private:
  BroadcastBed() {
    ChannelPeer::Get();  // the apartment, its private directories and the marshaling libraries
    hub_ = rpc::testing::TestHub::Create();
  }
  size_t Advised() {
    size_t n = 0;
    for (auto& sink : static_cast<rpc::testing::TestHub*>(hub_.get())->sinks)
      if (sink) ++n;
    return n;
  }
  ComPtr<IDispatch> hub_;
  std::vector<std::unique_ptr<rpc::testing::Peer>> peers_;
};

// One event to N sinks against N bare calls of the same member with the same argument, made
// first, one after the other to the same sinks: what the broadcast adds to its sinks' round trips.
void BM_Broadcast(benchmark::State& state) {
  BroadcastBed& bed = BroadcastBed::Get();
  const size_t n = static_cast<size_t>(state.range(0));
  if (!bed.Sinks(n)) return state.SkipWithError("the sinks did not start");
  std::vector<ComPtr<IDispatch>> sinks = bed.SinkEvents();
  if (sinks.size() != n) return state.SkipWithError("a sink does not answer the event interface");
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 7;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  // The baseline: as many rounds of N bare calls as it takes a quarter of a second.
  int64_t bareRounds = 0;
  auto bareStart = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - bareStart < std::chrono::milliseconds(250) && bareRounds < 1000000) {
    for (auto& sink : sinks) sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    ++bareRounds;
  }
  const double bare = SecondsPerIteration(bareStart, bareRounds);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) bed.hub()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  ReportFigure(state, SecondsPerIteration(start, state.iterations()), bare);
}

// The bytes a row array takes on the wire (worked out once per count).
size_t RowsWireBytes(int rows) {
  static std::map<int, size_t> known;
  if (auto it = known.find(rows); it != known.end()) return it->second;
  class NoObjects final : public rpc::ObjectMarshalContext {
   public:
    HRESULT WriteObject(rpc::WireWriter*, IUnknown*, REFIID) override { return E_NOTIMPL; }
    HRESULT ReadObject(rpc::WireReader*, REFIID, void**) override { return E_NOTIMPL; }
  } context;
  OleVariant value = rpc::testing::MakeRows(rows);
  rpc::WireWriter w;
  rpc::ValueWriter out(&w, &context);
  out.VariantParam(value.Raw());
  (void)out.Finish();
  return known[rows] = w.size() + rpc::kFrameHeaderSize + 9;
}

void BM_RawTransfer(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  size_t bytes = RowsWireBytes(rows);
  RawPeer peer(kAddCallBytes, bytes, false);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) peer.RoundTrip();
  RecordBaseline("rows" + std::to_string(rows), SecondsPerIteration(start, state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// The same call on an object of this process: the object's copy of its rows and the caller's
// freeing of them, which the channel cannot avoid.
void BM_LocalRows(benchmark::State& state) {
  ComPtr<ICalc> calc = rpc::testing::CalcObject::Create();
  int rows = static_cast<int>(state.range(0));
  VARIANT result;
  VariantInit(&result);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    calc->Rows(rows, &result);
    VariantClear(&result);
  }
  double s = SecondsPerIteration(start, state.iterations());
  RecordBaseline("local" + std::to_string(rows), s);
  state.counters["ns_per_row"] = s * 1e9 / rows;
}

// The codec's share, in-process: writing the rows into a frame buffer that is kept from one
// iteration to the next, and reading them back into new arrays and strings (then freed, as the
// caller of a transfer frees them).
void BM_EncodeRows(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  OleVariant value = rpc::testing::MakeRows(rows);
  rpc::testing::NoObjects context;
  rpc::WireWriter w;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    w.Restart(rpc::kFrameHeaderSize);
    rpc::ValueWriter out(&w, &context);
    out.VariantParam(value.Raw());
    benchmark::DoNotOptimize(out.Finish());
  }
  state.counters["ns_per_row"] = SecondsPerIteration(start, state.iterations()) * 1e9 / rows;
}

void BM_DecodeRows(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  OleVariant value = rpc::testing::MakeRows(rows);
  rpc::testing::NoObjects context;
  rpc::WireWriter w;
  rpc::ValueWriter out(&w, &context);
  out.VariantParam(value.Raw());
  (void)out.Finish();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rpc::WireReader r(w.bytes());
    rpc::ValueReader in(&r, &context);
    VARIANT got;
    in.VariantParam(&got);
    VariantClear(&got);
  }
  state.counters["ns_per_row"] = SecondsPerIteration(start, state.iterations()) * 1e9 / rows;
}

void BM_RowsTransfer(benchmark::State& state) {
  ICalc* calc = ChannelPeer::Get().calc();
  if (!calc) return state.SkipWithError("no peer");
  int rows = static_cast<int>(state.range(0));
  VARIANT result;
  VariantInit(&result);
  PeerCpu peer;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    calc->Rows(rows, &result);
    VariantClear(&result);
  }
  double s = SecondsPerIteration(start, state.iterations());
  peer.Report(state);
  ReportRatio(state, "rows" + std::to_string(rows), s);
  double raw = Baseline("rows" + std::to_string(rows));
  double local = Baseline("local" + std::to_string(rows));
  if (raw > 0 && local > 0) {
    state.counters["channel_ratio_to_raw"] = (s - local) / raw;
    state.counters["floor_ratio_to_raw"] = (local + raw) / raw;
  }
  state.SetBytesProcessed(static_cast<int64_t>(RowsWireBytes(rows)) * state.iterations());
}

}  // namespace

BENCHMARK(BM_RawPingPongSmall)->UseRealTime();
BENCHMARK(BM_EarlyBoundCall)->UseRealTime();
BENCHMARK(BM_RawPollPingPong)->UseRealTime();
BENCHMARK(BM_CpuPerCall)->UseRealTime();
BENCHMARK(BM_LateBoundInvoke)->UseRealTime();
BENCHMARK(BM_RawTwoHop)->UseRealTime();
BENCHMARK(BM_CallWithNestedCallback)->UseRealTime();
BENCHMARK(BM_RawPollTwoHop)->UseRealTime();
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_RawTransfer)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRows)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRows)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRows)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsTransfer)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTransfer)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRows)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsTransfer)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
