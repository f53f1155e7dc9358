// Round trips and transfers through the channel against a raw Unix-socket ping-pong of the same
// bytes, measured in the same binary. Each channel benchmark reports ratio_to_raw: its time per
// iteration divided by that of its baseline (run just before it; with repetitions, the median of
// the baseline's runs). Wall time is the measure (the work is shared with another process); the
// CPU column is this process's own.
//
// Goals: early-bound call <= 2x raw; late-bound Invoke <= 1.3x early-bound; a call with a nested
// callback against a raw two-hop exchange; 10,000 and 100,000 rows of five fields within 2x the
// raw transfer of the same bytes.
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
#include <fstream>
#include <map>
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

// A child process that answers each request of requestSize bytes with replySize bytes; with
// twoHop it first sends a callback message of replySize bytes and waits for its answer.
class RawPeer {
 public:
  RawPeer(size_t requestSize, size_t replySize, bool twoHop) : request_(requestSize, 1), reply_(replySize, 2) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::vector<uint8_t> in(std::max(requestSize, replySize)), out(replySize, 3);
      for (;;) {
        if (!ReadAll(fds[1], in.data(), requestSize)) ::_exit(0);
        if (twoHop) {
          WriteAll(fds[1], out.data(), replySize);
          if (!ReadAll(fds[1], in.data(), requestSize)) ::_exit(0);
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
  void RoundTrip() {
    WriteAll(fd_, request_.data(), request_.size());
    if (twoHop_) {
      ReadAll(fd_, reply_.data(), reply_.size());
      WriteAll(fd_, request_.data(), request_.size());
    }
    ReadAll(fd_, reply_.data(), reply_.size());
  }

 private:
  static bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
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
  uint64_t CpuNs() const {
    std::ifstream in("/proc/" + std::to_string(process_.processId()) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
  }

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
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) peer.RoundTrip();
  RecordBaseline("small", SecondsPerIteration(start, state.iterations()));
}

void BM_EarlyBoundCall(benchmark::State& state) {
  ICalc* calc = ChannelPeer::Get().calc();
  if (!calc) return state.SkipWithError("no peer");
  int32_t sum = 0;
  PeerCpu peer;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) calc->Add(1, 2, &sum);
  double s = SecondsPerIteration(start, state.iterations());
  peer.Report(state);
  RecordBaseline("early", s);
  ReportRatio(state, "small", s);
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
  PeerCpu peer;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    calc->Callback(sink.get(), arg.Raw(), &result);
    VariantClear(&result);
  }
  ReportRatio(state, "twohop", SecondsPerIteration(start, state.iterations()));
  peer.Report(state);
  sink->onInvoke = nullptr;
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
BENCHMARK(BM_LateBoundInvoke)->UseRealTime();
BENCHMARK(BM_RawTwoHop)->UseRealTime();
BENCHMARK(BM_CallWithNestedCallback)->UseRealTime();
BENCHMARK(BM_RawTransfer)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRows)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRows)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRows)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsTransfer)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTransfer)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRows)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsTransfer)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
