/*
 * Builds a reproducible benchmark document: fixed seeds fill a 200-transaction batch, which is
 * then serialized into a JSON envelope where only the height varies between calls.
 */
#include "bench/large_work.h"

#include "core/json_write.h"

namespace miner::bench {
namespace {

Hash32 pattern(std::uint32_t seed) {
  Hash32 h;
  // The cast keeps the low eight bits, so seed 1 gives 31, 38, 45 and so on, and seeds below 256
  // give distinct hashes.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return h;
}

}  // namespace

Batch large_batch() {
  Batch batch;
  batch.prev_corvane = pattern(1);
  std::uint32_t state = 12345;
  // State is captured by reference, so one byte stream runs through all transactions and
  // reordering the draws changes the document. Bits 16 to 23 are used because this generator's low
  // bits repeat quickly.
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
  batch.coinbase.push_back(CoinbaseOutput{pattern(7), 50, pattern(8)});
  batch.timestamp = 1718000000000;
  batch.target = pattern(9);
  batch.state_root = pattern(10);
  batch.prev_header_hash = pattern(11);
  return batch;
}

std::string large_work_document(std::uint64_t height) {
  std::string doc = "{\"height\":" + std::to_string(height) + ",\"target\":\"" + std::string(64, 'f') +
                    "\",\"share_target\":null,\"batch\":";
  // Appends to the open object, so the closing brace must follow.
  write_batch(doc, large_batch());
  doc += '}';
  return doc;
}

}  // namespace miner::bench
