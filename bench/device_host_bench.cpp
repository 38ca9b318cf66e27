// The host stand-in device beside the BLAKE3-library reference, on full proof-of-work chains.
//   build/host/bench/device_host_bench
// HostWave/k: one gpu_grind wave of k nonces per hardware thread, reported as chains per second.
// HostChain: a wave of one nonce, so one chain of the stand-in on one core, beside ReferenceChain:
// one pow_hash chain of the BLAKE3 library on one core, reported as time per chain.
// Lanes/<path>: one lane group of full chains on the calling thread, as chains per CPU-second.
// LaneWave/<path>/n: one gpu_grind wave of n nonces over all hardware threads, as chains per second.
// Each path the CPU runs is registered (scalar, avx2, avx512), side by side in one run; a lane
// wave too small for the path's groups runs on the scalar chain (grind_host.h).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "core/pow.h"
#include "gpu/gpu_grind.h"
#include "gpu/grind_host.h"
#include "gpu/host_lanes.h"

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

void Lanes(benchmark::State& state, gpu::HostLanes path) {
  const std::uint32_t input[8] = {};
  std::uint32_t h[gpu::kMaxHostLanes][8];
  std::uint64_t first = 0;
  for (auto _ : state) {
    gpu::AbortCheck never{nullptr};
    benchmark::DoNotOptimize(gpu::host_lane_chains(path, input, first, POW_ITERS, never, h));
    benchmark::ClobberMemory();
    first += gpu::host_lane_count(path);
  }
  state.counters["chains/CPU-s"] =
      benchmark::Counter(static_cast<double>(gpu::host_lane_count(path)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void LaneWave(benchmark::State& state, gpu::HostLanes path) {
  gpu::host_set_lanes(path);
  const auto width = static_cast<std::uint32_t>(state.range(0));
  Hash32 input{};
  Hash32 target{};  // met by nothing, so every nonce of the wave is ground
  std::uint64_t start = 0;
  for (auto _ : state) {
    std::uint64_t nonce = 0;
    Hash32 hash;
    benchmark::DoNotOptimize(gpu_grind(input.data(), target.data(), start, POW_ITERS, width, 128, &nonce, hash.data()));
    start += width;
  }
  state.counters["chains/s"] = benchmark::Counter(static_cast<double>(width) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  gpu::host_set_lanes(gpu::host_lanes_widest());
}

void register_lane_benchmarks() {
  const std::pair<gpu::HostLanes, const char*> paths[] = {
      {gpu::HostLanes::Scalar, "scalar"}, {gpu::HostLanes::Avx2, "avx2"}, {gpu::HostLanes::Avx512, "avx512"}};
  for (const auto& [path, name] : paths) {
    if (gpu::host_lanes_clamped(path) != path) continue;
    benchmark::RegisterBenchmark((std::string("Lanes/") + name).c_str(), Lanes, path)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
  }
  for (const auto& [path, name] : paths) {
    if (gpu::host_lanes_clamped(path) != path) continue;
    benchmark::RegisterBenchmark((std::string("LaneWave/") + name).c_str(), LaneWave, path)
        ->Arg(15)
        ->Arg(60)
        ->Arg(240)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
  }
}

}  // namespace
}  // namespace miner

int main(int argc, char** argv) {
  miner::register_lane_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
