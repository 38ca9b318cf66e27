// Random batches with every variant, for property tests of the writers and readers.
#pragma once

#include <random>

#include "core/batch.h"

namespace miner::test {

// Draws everything from one generator, so the seed and the number of earlier next() calls
// determine a batch. Adding or reordering a draw changes the later batches of each seed.
class RandomBatch {
 public:
  explicit RandomBatch(std::uint32_t seed) : rng_(seed) {}

  Batch next() {
    Batch b;
    b.prev_corvane = hash();
    for (int i = small(4); i > 0; --i) b.transactions.push_back(transaction());
    b.extension = {u64(), hash()};
    for (int i = small(3); i > 0; --i) b.coinbase.push_back({hash(), u64(), hash()});
    b.timestamp = u64();
    b.target = hash();
    // One draw in three leaves state_root untouched, so its default is covered too.
    if (small(2)) b.state_root = hash();
    b.prev_header_hash = hash();
    return b;
  }

 private:
  // The bound is inclusive: small(2) gives 0, 1 or 2. With n at -1 the modulus would be zero.
  int small(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n + 1)); }
  std::uint64_t u64() {
    // Mostly edge values: 0, the maximum, and every decimal length between.
    const int digits = small(20);
    // Twenty random digits could overflow, so that length stands for the maximum. Nineteen reach
    // at most 9999999999999999999, which fits.
    if (digits == 20) return UINT64_MAX;
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i) v = v * 10 + rng_() % 10;
    return v;
  }
  Hash32 hash() {
    Hash32 h;
    for (auto& b : h) b = static_cast<std::uint8_t>(rng_());
    return h;
  }
  ByteString bytes(int max) {
    ByteString b(static_cast<std::size_t>(small(max)));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  InputReveal input() {
    // A braced list is evaluated left to right, which keeps the order of the draws fixed.
    InputReveal in{Predicate{bytes(40)}, u64(), hash(), std::nullopt};
    if (small(1)) in.commitment = hash();
    return in;
  }
  Witness witness() {
    Witness w;
    // The item length stays far below the reader's witness limit, so the batch can be read back.
    for (int i = small(3); i > 0; --i) w.stack.push_back(bytes(100));
    return w;
  }
  Output output() {
    switch (small(2)) {
      case 0:
        return StandardOutput{hash(), u64(), hash()};
      case 1:
        return ConfidentialOutput{hash(), hash(), hash()};
      default:
        // 80 bytes is the longest payload the reader accepts; a larger bound would break the round
        // trip.
        return DataBurnOutput{bytes(80), u64()};
    }
  }
  Transaction transaction() {
    std::vector<InputReveal> inputs;
    for (int i = small(3); i > 0; --i) inputs.push_back(input());
    std::vector<Output> outputs;
    for (int i = small(3); i > 0; --i) outputs.push_back(output());
    switch (small(2)) {
      case 0:
        return Commit{hash(), u64()};
      case 1: {
        std::vector<Witness> witnesses;
        for (int i = small(2); i > 0; --i) witnesses.push_back(witness());
        return Reveal{inputs, witnesses, outputs, hash()};
      }
      default:
        return Consolidate{inputs, witness(), outputs, hash()};
    }
  }

  std::mt19937 rng_;
};

}  // namespace miner::test
