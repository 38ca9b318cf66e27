// One grinding thread's arithmetic, shared by the kernel and the host stand-in: the proof-of-work
// chain of one nonce and the target test on its result. The library-based CPU reference in
// core/pow is kept separate so the two check each other.
#pragma once

#include <cstdint>

#include "gpu/blake3_compress.cuh"

namespace miner::gpu {

// The steps of pow_hash on words. The first: h = BLAKE3(input || le64(nonce)), where the nonce's
// low and high words are `lo` and `hi`. `input` is the mining input as eight little-endian words;
// `h` receives the hash the same way. `ops` spells the compression's arithmetic
// (blake3_compress.cuh); with a vector word type W each lane is the chain of its own nonce.
template <class Ops, class W>
B3_INLINE void pow_seed_words(const Ops& ops, const std::uint32_t* iv, const std::uint32_t* input, W lo, W hi, W* h) {
  const W zero{};
  // clang-format off
  const W seed[16] = {b3_splat<W>(input[0]), b3_splat<W>(input[1]), b3_splat<W>(input[2]), b3_splat<W>(input[3]),
                      b3_splat<W>(input[4]), b3_splat<W>(input[5]), b3_splat<W>(input[6]), b3_splat<W>(input[7]),
                      lo,                    hi,                    zero,                  zero,
                      zero,                  zero,                  zero,                  zero};
  // clang-format on
  b3_compress_block(ops, iv, seed, 40, kSingleBlockFlags, h);
}

// One step of the chain: h = BLAKE3(h).
template <class Ops, class W>
B3_INLINE void pow_rehash_words(const Ops& ops, const std::uint32_t* iv, W* h) {
  const W zero{};
  const W prev[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], zero, zero, zero, zero, zero, zero, zero, zero};
  b3_compress_block(ops, iv, prev, 32, kSingleBlockFlags, h);
}

// pow_hash on words: the seed hash of the nonce, then `iters` re-hashes.
template <class Ops, class W>
B3_INLINE void pow_chain_words(const Ops& ops, const std::uint32_t* iv, const std::uint32_t* input, W lo, W hi,
                               std::uint32_t iters, W* h) {
  pow_seed_words(ops, iv, input, lo, hi, h);
  for (std::uint32_t i = 0; i < iters; ++i) pow_rehash_words(ops, iv, h);
}

// The chain of one nonce on scalar words.
template <class Ops>
B3_INLINE void pow_chain(const Ops& ops, const std::uint32_t* iv, const std::uint32_t* input, std::uint64_t nonce,
                         std::uint32_t iters, std::uint32_t* h) {
  pow_chain_words(ops, iv, input, static_cast<std::uint32_t>(nonce), static_cast<std::uint32_t>(nonce >> 32), iters, h);
}

// hash < target as 256-bit big-endian numbers, byte 0 most significant. Hash byte i is byte
// i mod 4, counted from the least significant, of word i / 4; the target is plain bytes.
B3_INLINE bool hash_below_target(const std::uint32_t* h, const std::uint8_t* target) {
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t hb = (h[i / 4] >> (8 * (i % 4))) & 0xffu;
    const std::uint32_t tb = target[i];
    if (hb != tb) return hb < tb;
  }
  return false;
}

}  // namespace miner::gpu
