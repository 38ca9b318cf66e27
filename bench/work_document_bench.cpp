// Reading and writing back a work document of about 6 MB (200 Reveal transactions, each with one
// 8 000-byte witness item), and the CPU reference's cost per proof-of-work chain.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/large_work.h"
#include "core/json_write.h"
#include "core/pow.h"
#include "core/work_document.h"

namespace miner {
namespace {

const std::string& work_document() {
  static const std::string text = bench::large_work_document(1000);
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

// simdjson's own DOM parse of the same text (both stages, the tree built, nothing read out of it),
// the yardstick for the reader above in the same process.
void BM_SimdjsonDomParse(benchmark::State& state) {
  const simdjson::padded_string text{work_document()};
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root)) state.SkipWithError("the document was refused");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

// The same document with an integer beyond 64 bits as the batch's timestamp: the text reader
// accepts it after a second look by the document parser, and the batch reader refuses it.
void BM_ReadWideIntegerDocument(benchmark::State& state) {
  std::string doc = work_document();
  const std::string stamp = "\"timestamp\":1718000000000";
  doc.replace(doc.find(stamp), stamp.size(), "\"timestamp\":18446744073709551616");
  for (auto _ : state) {
    auto work = read_work_response(doc);
    if (!work.ok()) state.SkipWithError(work.error().one_line().c_str());
    auto batch = read_batch(std::move(*work));
    if (batch.ok()) state.SkipWithError("the batch was read");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadWideIntegerDocument)->Unit(benchmark::kMillisecond);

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
  for (auto _ : state) benchmark::DoNotOptimize(pow_hash(Hash32{3}, nonce++, POW_ITERS));
}
BENCHMARK(BM_PowHashChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace miner

BENCHMARK_MAIN();
