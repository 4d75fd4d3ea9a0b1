// Throughput of the weight cipher into a buffer that already exists: one
// pass on one thread, and cut into ranges run by parallel_for, by input
// size and range size. Run: build/bench/kelm_bench --benchmark_filter=Cipher
#include <benchmark/benchmark.h>

#include <vector>

#include "kelm/sdk/weight_crypto.h"

namespace kelm::sdk {
namespace {

const WeightsKey kKey{1, 2, 3};

void BM_CipherOnePass(benchmark::State& state) {
  const std::vector<uint8_t> input(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> output(input.size());
  for (auto _ : state) {
    aes256_ctr(kKey, CounterBlock{}, input, output);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CipherOnePass)->Arg(1 << 20)->Arg(4 << 20)->Arg(64 << 20)->UseRealTime();

// range(0): input bytes; range(1): range bytes.
void BM_CipherInRanges(benchmark::State& state) {
  const std::vector<uint8_t> input(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> output(input.size());
  for (auto _ : state) {
    detail::aes256_ctr_in_ranges(kKey, CounterBlock{}, input, output, static_cast<size_t>(state.range(1)));
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CipherInRanges)
    ->ArgsProduct({{4 << 20, 64 << 20}, {256 << 10, 1 << 20, 4 << 20}})
    ->UseRealTime();

}  // namespace
}  // namespace kelm::sdk
