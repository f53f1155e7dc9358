// The parts table with many rows: sorting by a number column and filtering by text through the
// proxy, against a plain stable sort of the same numbers (the baseline, in this binary), and a
// million-row model made and shown through the proxy.
#include <benchmark/benchmark.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "clients/common/PartTableModel.h"
#include "contract/Vantoro_TLB.h"

namespace {

std::vector<TPartRecord> Records(int count) {
  std::vector<TPartRecord> records(static_cast<size_t>(count));
  uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    TPartRecord& r = records[static_cast<size_t>(i)];
    r.text[fnPartNumber] = QString("P-%1").arg(i, 7, 10, QChar('0'));
    r.text[fnDescription] = QString("Hex bolt M%1 x %2").arg(seed % 24).arg(seed % 200);
    for (int f : {fnUnitPrice, fnOnHand, fnReorder}) {
      r.numeric[f] = true;
      r.number[f] = static_cast<double>((seed >> (f * 3)) % 5000);
      r.text[f] = QString::number(r.number[f]);
    }
  }
  return records;
}

const std::vector<int32_t> kAllFields = {fnPartNumber, fnDescription, fnUnitPrice, fnOnHand, fnReorder};

// Sorting 100k rows by On Hand through the proxy; figure and baseline in milliseconds.
void BM_SortHundredThousandRows(benchmark::State& state) {
  TPartTableModel model(kAllFields);
  model.Reset(Records(100000));
  TPartTableProxy proxy;
  proxy.setSourceModel(&model);
  double figure = 0;
  double baseline = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    proxy.sort(-1);
    proxy.sort(fnOnHand, Qt::AscendingOrder);
    figure = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> numbers;
    numbers.reserve(100000);
    for (int r = 0; r < model.rowCount(); ++r) numbers.push_back(model.Record(r).number[fnOnHand]);
    start = std::chrono::steady_clock::now();
    std::stable_sort(numbers.begin(), numbers.end());
    baseline = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(numbers.data());
  }
  state.counters["figure"] = figure;
  state.counters["baseline"] = baseline;
  state.counters["ratio"] = baseline > 0 ? figure / baseline : 0;
}
BENCHMARK(BM_SortHundredThousandRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// Filtering 100k rows as the user types one more letter; figure in milliseconds.
void BM_FilterHundredThousandRows(benchmark::State& state) {
  TPartTableModel model(kAllFields);
  model.Reset(Records(100000));
  TPartTableProxy proxy;
  proxy.setSourceModel(&model);
  proxy.sort(fnOnHand, Qt::AscendingOrder);
  double figure = 0;
  for (auto _ : state) {
    proxy.SetFilterText("");
    const auto start = std::chrono::steady_clock::now();
    proxy.SetFilterText("m1 x 1");
    figure = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(proxy.rowCount());
  }
  state.counters["figure"] = figure;
}
BENCHMARK(BM_FilterHundredThousandRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// A million rows into the model and through the proxy (not the hidden string grid).
void BM_MillionRowModel(benchmark::State& state) {
  for (auto _ : state) {
    TPartTableModel model(kAllFields);
    model.Reset(Records(1000000));
    TPartTableProxy proxy;
    proxy.setSourceModel(&model);
    benchmark::DoNotOptimize(proxy.rowCount());
  }
}
BENCHMARK(BM_MillionRowModel)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
