// pow_chain in slices, for waves that can be aborted: the same chain, with a stop test before the
// first compression and after every kAbortSliceCompressions re-hashes, shared by the abortable
// kernel and the host stand-in. The slice loop is the same loop as pow_chain's, so its body (the
// per-compression instruction count) stays as it is; the test runs once per slice.
#pragma once

#include <cstdint>

#include "gpu/pow_chain.cuh"

namespace miner::gpu {

inline constexpr std::uint32_t kAbortSliceCompressions = 4096;

// pow_chain(ops, iv, input, nonce, iters, h), asking `stop()` before the seed hash and then before
// each slice of up to kAbortSliceCompressions re-hashes. Returns false, with `h` unspecified, as
// soon as stop() is true; true with the chain's hash in `h` otherwise.
template <class Ops, typename Stop>
B3_INLINE bool pow_chain_unless(const Ops& ops, const std::uint32_t* iv, const std::uint32_t* input,
                                std::uint64_t nonce, std::uint32_t iters, Stop& stop, std::uint32_t* h) {
  if (stop()) return false;
  const std::uint32_t lo = static_cast<std::uint32_t>(nonce);
  const std::uint32_t hi = static_cast<std::uint32_t>(nonce >> 32);
  const std::uint32_t seed[16] = {input[0], input[1], input[2], input[3], input[4], input[5], input[6], input[7],
                                  lo,       hi,       0u,       0u,       0u,       0u,       0u,       0u};
  b3_compress_block(ops, iv, seed, 40, kSingleBlockFlags, h);
  for (std::uint32_t done = 0; done < iters;) {
    const std::uint32_t left = iters - done;
    const std::uint32_t slice = left < kAbortSliceCompressions ? left : kAbortSliceCompressions;
    if (done != 0 && stop()) return false;
    for (std::uint32_t i = 0; i < slice; ++i) {
      const std::uint32_t prev[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
      b3_compress_block(ops, iv, prev, 32, kSingleBlockFlags, h);
    }
    done += slice;
  }
  return true;
}

}  // namespace miner::gpu
