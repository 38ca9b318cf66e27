// pow_chain in slices, for waves that can be aborted: the same chain, with a stop test before the
// first compression and after every kAbortSliceCompressions re-hashes, shared by the abortable
// kernel and the host stand-in. The slice loop is the same loop as pow_chain's, so its body (the
// per-compression instruction count) stays as it is; the test runs once per slice.
#pragma once

#include <cstdint>

#include "gpu/pow_chain.cuh"

namespace miner::gpu {

inline constexpr std::uint32_t kAbortSliceCompressions = 4096;

// pow_chain_words(ops, iv, input, lo, hi, iters, h), asking `stop()` before the seed hash and then
// before each slice of up to kAbortSliceCompressions re-hashes. Returns false, with `h`
// unspecified, as soon as stop() is true; true with the chain's hash in `h` otherwise. With a
// vector word type all lanes stop together.
template <class Ops, class W, typename Stop>
B3_INLINE bool pow_chain_words_unless(const Ops& ops, const std::uint32_t* iv, const std::uint32_t* input, W lo, W hi,
                                      std::uint32_t iters, Stop& stop, W* h) {
  if (stop()) return false;
  pow_seed_words(ops, iv, input, lo, hi, h);
  for (std::uint32_t done = 0; done < iters;) {
    const std::uint32_t left = iters - done;
    const std::uint32_t slice = left < kAbortSliceCompressions ? left : kAbortSliceCompressions;
    if (done != 0 && stop()) return false;
    for (std::uint32_t i = 0; i < slice; ++i) pow_rehash_words(ops, iv, h);
    done += slice;
  }
  return true;
}

// The abortable chain of one nonce on scalar words.
template <class Ops, typename Stop>
B3_INLINE bool pow_chain_unless(const Ops& ops, const std::uint32_t* iv, const std::uint32_t* input,
                                std::uint64_t nonce, std::uint32_t iters, Stop& stop, std::uint32_t* h) {
  return pow_chain_words_unless(ops, iv, input, static_cast<std::uint32_t>(nonce),
                                static_cast<std::uint32_t>(nonce >> 32), iters, stop, h);
}

}  // namespace miner::gpu
