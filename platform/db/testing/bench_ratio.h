// A main for benchmark programs that compare an operation with a baseline measured in the same
// binary: after the usual report it prints, for each pair, the ratio of their times per
// iteration ("ratio GetAll/ReadFileBytes = 12.3"), which is what the speed goals are stated in.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration)
        perIteration_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  double PerIteration(const std::string& name) const {
    auto it = perIteration_.find(name);
    return it == perIteration_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> perIteration_;
};

// pairs: {operation, baseline} by benchmark function name.
inline int Main(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [operation, baseline] : pairs) {
    double a = reporter.PerIteration(operation), b = reporter.PerIteration(baseline);
    if (a > 0 && b > 0) std::printf("ratio %s/%s = %.2f\n", operation.c_str(), baseline.c_str(), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
