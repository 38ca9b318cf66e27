// The host stand-in device beside the BLAKE3-library reference, on full proof-of-work chains.
//   build/host/bench/device_host_bench
// HostWave/k: one gpu_grind wave of k nonces per hardware thread, reported as chains per second.
// HostChain: a wave of one nonce, so one chain of the stand-in on one core, beside ReferenceChain:
// one pow_hash chain of the BLAKE3 library on one core, reported as time per chain.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/pow.h"
#include "gpu/gpu_grind.h"

namespace miner {
namespace {

void HostWave(benchmark::State& state) {
  const std::uint32_t width =
      std::max(1u, std::thread::hardware_concurrency()) * static_cast<std::uint32_t>(state.range(0));
  Hash32 input{};
  Hash32 target{};  // met by nothing, so every nonce of the wave is ground
  std::uint64_t start = 0;
  for (auto _ : state) {
    std::uint64_t nonce = 0;
    Hash32 hash;
    benchmark::DoNotOptimize(gpu_grind(input.data(), target.data(), start, POW_ITERS, width, 128, &nonce, hash.data()));
    start += width;
  }
  state.counters["wave"] = width;
  state.counters["chains/s"] = benchmark::Counter(static_cast<double>(width) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(HostWave)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void HostChain(benchmark::State& state) {
  Hash32 input{};
  Hash32 target{};
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    std::uint64_t out_nonce = 0;
    Hash32 hash;
    benchmark::DoNotOptimize(
        gpu_grind(input.data(), target.data(), nonce++, POW_ITERS, 1, 128, &out_nonce, hash.data()));
  }
  state.counters["chains/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(HostChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReferenceChain(benchmark::State& state) {
  Hash32 input{};
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pow_hash(input, nonce++, POW_ITERS));
  state.counters["chains/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ReferenceChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace miner

BENCHMARK_MAIN();
