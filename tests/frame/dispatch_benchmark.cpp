// IDispatch::Invoke through type information against the direct vtable call of the same method:
// ISimpleOskarn::AreYouThere on an automation object of the frame, served from the Oskarn type
// library that this program carries as its own resource "TYPELIB" 1, as the presence-check server
// does. BM_InvokeToDirectRatio times both in one loop and reports their ratio as the counter
// "ratio"; the single benchmarks give the absolute times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "contract/Oskarn_TLB.h"
#include "platform/automation/type_lib.h"
#include "platform/frame/testing/frame_test_support.h"

namespace frame_test {
namespace {

class TBenchOskarn : public TAutoObjectImpl<TBenchOskarn, ISimpleOskarn> {
 public:
  HRESULT AreYouThere(VARIANT_BOOL* Value) override {
    return SafeCall([&] { *Value = VARIANT_TRUE; });
  }
};

struct Fixture {
  Fixture() {
    if (FAILED(LoadTypeLibFromPath("/proc/self/exe", library.put()))) {
      std::fprintf(stderr, "the benchmark carries no Oskarn type library\n");
      std::abort();
    }
    factory = ComPtr<TAutoObjectFactory>::Attach(
        new TAutoObjectFactory(library.get(), ComClassOf<TBenchOskarn>("TSimpleOskarn"), CLSID_SimpleOskarn));
    factory->CreateInstance(nullptr, IID_ISimpleOskarn, object.put_void());
  }
  ComPtr<ITypeLib> library;
  ComPtr<TAutoObjectFactory> factory;
  ComPtr<ISimpleOskarn> object;
};

HRESULT DirectCall(ISimpleOskarn* object) {
  VARIANT_BOOL value = VARIANT_FALSE;
  HRESULT hr = object->AreYouThere(&value);
  benchmark::DoNotOptimize(value);
  return hr;
}

HRESULT DispatchCall(ISimpleOskarn* object) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = object->Invoke(ISimpleOskarn::DISPID_AreYouThere, IID_NULL, 0, DISPATCH_METHOD, &none, &result,
                              nullptr, nullptr);
  benchmark::DoNotOptimize(result.boolVal);
  return hr;
}

// A call with converted arguments on the test library's ITestServer::Add: a BSTR and an integer
// for two long parameters.
HRESULT DispatchCallWithArguments(ITestServer* object, VARIANT* args) {
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = object->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  benchmark::DoNotOptimize(result.lVal);
  return hr;
}

void BM_DirectVtableCall(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(DirectCall(fixture.object.get()));
}
BENCHMARK(BM_DirectVtableCall);

void BM_DispatchInvoke(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(DispatchCall(fixture.object.get()));
}
BENCHMARK(BM_DispatchInvoke);

void BM_DispatchInvokeConvertingArguments(benchmark::State& state) {
  TestLibrary library = MakeTestLibrary();
  ComPtr<TAutoObjectFactory> factory = MakeFactory(library.lib.get());
  ComPtr<ITestServer> object;
  factory->CreateInstance(nullptr, IID_ITestServer, object.put_void());
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_I4;
  args[0].lVal = 2;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = AnsiToBstr("40");
  for (auto _ : state) benchmark::DoNotOptimize(DispatchCallWithArguments(object.get(), args));
  VariantClear(&args[1]);
}
BENCHMARK(BM_DispatchInvokeConvertingArguments);

// Both calls timed in batches inside one loop, so the ratio compares them under the same
// conditions (frequency, cache state) rather than across two separate runs.
void BM_InvokeToDirectRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 256;
  Fixture fixture;
  ISimpleOskarn* object = fixture.object.get();
  Clock::duration direct{}, dispatch{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(DirectCall(object));
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(DispatchCall(object));
    auto t2 = Clock::now();
    direct += t1 - t0;
    dispatch += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const double directNs = std::chrono::duration<double, std::nano>(direct).count() / calls;
  const double dispatchNs = std::chrono::duration<double, std::nano>(dispatch).count() / calls;
  state.counters["direct_ns"] = directNs;
  state.counters["invoke_ns"] = dispatchNs;
  state.counters["ratio"] = directNs > 0 ? dispatchNs / directNs : 0;
}
BENCHMARK(BM_InvokeToDirectRatio);

}  // namespace
}  // namespace frame_test

BENCHMARK_MAIN();
