// Replays a fuzz target's corpus without libFuzzer: every sample file as it is, then a bounded,
// deterministic set of mutations of each (bit flips, truncations, byte insertions). A target must
// end every input in an error or a result, never a crash; the sanitizer build turns any memory
// fault into a failure of this test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> LoadCorpus(const std::filesystem::path& dir) {
  std::vector<std::vector<uint8_t>> samples;
  if (!std::filesystem::is_directory(dir)) return samples;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    samples.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    auto part = LoadCorpus(argv[i]);
    corpus.insert(corpus.end(), part.begin(), part.end());
  }
  corpus.push_back({});
  std::mt19937 rng(20261221);
  const int kMutationsPerSample = 400;
  size_t runs = 0;
  for (const auto& sample : corpus) {
    LLVMFuzzerTestOneInput(sample.data(), sample.size());
    ++runs;
    for (int m = 0; m < kMutationsPerSample; ++m) {
      std::vector<uint8_t> input = sample;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            if (!input.empty()) input.resize(rng() % input.size());
            break;
          case 2:
            input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                         static_cast<uint8_t>(rng()));
            break;
          default:
            if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng() % 2 ? 0xFF : 0x00);
            break;
        }
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++runs;
    }
  }
  std::printf("replayed %zu inputs from %zu samples\n", runs, corpus.size() - 1);
  return 0;
}
