// Reading and writing back a work document of about 6 MB (200 Reveal transactions, each with one
// 8 000-byte witness item), and the CPU reference's cost per proof-of-work chain.
#include <benchmark/benchmark.h>

#include "core/json_write.h"
#include "core/pow.h"
#include "core/work_document.h"

namespace miner {
namespace {

Hash32 pattern(std::uint32_t seed) {
  Hash32 h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return h;
}

Batch large_batch() {
  Batch batch;
  batch.prev_corvane = pattern(1);
  std::uint32_t state = 12345;
  auto next_byte = [&state] {
    state = state * 1103515245 + 12345;
    return static_cast<std::uint8_t>(state >> 16);
  };
  for (std::uint32_t t = 0; t < 200; ++t) {
    Reveal reveal;
    InputReveal input;
    input.predicate.bytecode.resize(64);
    for (auto& b : input.predicate.bytecode) b = next_byte();
    input.value = 1000000 + t;
    input.salt = pattern(t);
    reveal.inputs.push_back(input);
    Witness witness;
    witness.stack.emplace_back(8000);
    for (auto& b : witness.stack[0]) b = next_byte();
    reveal.witnesses.push_back(std::move(witness));
    reveal.outputs.push_back(StandardOutput{pattern(t + 1), 999, pattern(t + 2)});
    reveal.salt = pattern(t + 3);
    batch.transactions.push_back(std::move(reveal));
  }
  batch.extension = {0, Hash32{}};
  batch.coinbase.push_back(CoinbaseOutput{pattern(7), 50, pattern(8)});
  batch.timestamp = 1718000000000;
  batch.target = pattern(9);
  batch.state_root = pattern(10);
  batch.prev_header_hash = pattern(11);
  return batch;
}

const std::string& work_document() {
  static const std::string text = [] {
    std::string doc = "{\"height\":1000,\"target\":\"" + std::string(64, 'f') + "\",\"share_target\":null,\"batch\":";
    write_batch(doc, large_batch());
    doc += '}';
    return doc;
  }();
  return text;
}

void BM_ReadWorkDocument(benchmark::State& state) {
  const std::string& doc = work_document();
  for (auto _ : state) {
    auto work = read_work_response(doc);
    if (!work.ok()) state.SkipWithError(work.error().one_line().c_str());
    auto batch = read_batch(std::move(*work));
    if (!batch.ok()) state.SkipWithError(batch.error().one_line().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["document_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ReadWorkDocument)->Unit(benchmark::kMillisecond);

template <void (*Write)(std::string&, const Batch&)>
void BM_WriteBack(benchmark::State& state) {
  const Batch batch = *read_batch(*read_work_response(work_document()));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    Write(out, batch);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["document_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteBack<write_batch>)->Name("BM_WriteBatch")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBack<write_batch_sorted>)->Name("BM_WriteBatchSorted")->Unit(benchmark::kMillisecond);

// One nonce's chain: 1 000 001 BLAKE3 hashes.
void BM_PowHashChain(benchmark::State& state) {
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pow_hash(pattern(3), nonce++, POW_ITERS));
}
BENCHMARK(BM_PowHashChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace miner

BENCHMARK_MAIN();
