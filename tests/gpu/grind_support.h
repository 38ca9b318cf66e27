// Helpers for the device tests: gpu_grind calls with sentinel outputs and the library-based
// reference's view of a wave.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/pow.h"
#include "core/types.h"
#include "gpu/gpu_grind.h"
#include "tests/support/hashes.h"  // from the source root: device_cuda_test has no tests/ include path

namespace miner::test {

inline constexpr std::uint64_t kUntouchedNonce = 0xdeadbeefcafef00dULL;
inline constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

// Whether the linked device can grind on this machine (the CUDA one needs a driver and a GPU).
bool device_runs_here();

inline Hash32 random_input(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Hash32 h;
  for (auto& b : h) b = static_cast<std::uint8_t>(rng());
  return h;
}

// The big-endian 256-bit value one above h (h is never all 0xff here).
inline Hash32 plus_one(Hash32 h) {
  for (std::size_t i = h.size(); i-- > 0;)
    if (++h[i] != 0) break;
  return h;
}

inline std::array<std::uint32_t, 8> words_of(const Hash32& input) {
  std::array<std::uint32_t, 8> w;
  std::memcpy(w.data(), input.data(), input.size());
  return w;
}

// One gpu_grind call's result and outputs, which start as sentinels.
struct Grind {
  int rc = 0;
  std::uint64_t nonce = kUntouchedNonce;
  Hash32 hash = filled_hash(0xa5);
};

inline Grind grind(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                   std::uint32_t count, std::int32_t tpb = 128) {
  Grind g;
  g.rc = gpu_grind(input.data(), target.data(), start, iters, count, tpb, &g.nonce, g.hash.data());
  return g;
}

inline void expect_untouched(const Grind& g) {
  EXPECT_EQ(g.nonce, kUntouchedNonce);
  EXPECT_EQ(g.hash, filled_hash(0xa5));
}

// The reference's hashes of start, start + 1, ... (wrapping).
inline std::vector<Hash32> reference_hashes(const Hash32& input, std::uint64_t start, std::uint32_t iters,
                                            std::uint32_t n) {
  std::vector<Hash32> hashes;
  for (std::uint32_t g = 0; g < n; ++g) hashes.push_back(pow_hash(input, start + g, iters));
  return hashes;
}

inline std::uint32_t argmin(const std::vector<Hash32>& hashes) {
  return static_cast<std::uint32_t>(std::min_element(hashes.begin(), hashes.end()) - hashes.begin());
}

// The target that exactly the `n` smallest of `hashes` meet (the hashes are distinct, n >= 1).
inline Hash32 target_met_by(std::vector<Hash32> hashes, std::size_t n) {
  std::nth_element(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(n - 1), hashes.end());
  return plus_one(hashes[n - 1]);
}

}  // namespace miner::test
