// The pool's proof-of-work check beside the reference chain it replaces on the submission path:
// chains of 1,000 and 1,000,000 re-hashes, one library compression per hash against one hasher
// per hash.
#include <benchmark/benchmark.h>

#include "core/pow.h"
#include "pow_check.h"

namespace miner {
namespace {

const Hash32 kInput = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_ReferenceChain(benchmark::State& state) {
  const auto iters = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pow_hash(kInput, nonce++, iters));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (iters + 1));  // hashes
}
BENCHMARK(BM_ReferenceChain)->Arg(1000)->Arg(POW_ITERS)->Unit(benchmark::kMillisecond);

void BM_PoolCheckChain(benchmark::State& state) {
  const auto iters = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(devpool::check_pow_hash(kInput, nonce++, iters));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (iters + 1));
}
BENCHMARK(BM_PoolCheckChain)->Arg(1000)->Arg(POW_ITERS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace miner

BENCHMARK_MAIN();
