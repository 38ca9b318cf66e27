// One-block BLAKE3 compression, written once for the kernel and the host stand-in. Every message
// of the proof-of-work chain fits one 64-byte block and starts from the IV with counter 0, so one
// compression is one complete BLAKE3-256 hash. The seven rounds are spelt out, so the whole state
// stays in registers on the device without relying on the compiler to unroll anything.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define B3_INLINE __host__ __device__ __forceinline__
#else
#define B3_INLINE inline __attribute__((always_inline))
#endif

namespace miner::gpu {

// The BLAKE3 IV (the SHA-256 initial hash value). The device keeps its copy in constant memory.
inline constexpr std::uint32_t kBlake3Iv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                               0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline constexpr std::uint32_t kChunkStart = 1;
inline constexpr std::uint32_t kChunkEnd = 2;
inline constexpr std::uint32_t kRoot = 8;
// A message that is a whole input on its own: one chunk, one block, the root.
inline constexpr std::uint32_t kSingleBlockFlags = kChunkStart | kChunkEnd | kRoot;

// A word of the compression: std::uint32_t, or on the host a GCC vector of u32 lanes, each lane its
// own message. Every operator below works lane by lane on a vector.
template <class W>
B3_INLINE W b3_rotr(W x, int n) {
  return (x >> n) | (x << (32 - n));
}

// `x` in every lane of W (W{} + x broadcasts on a vector; the identity on std::uint32_t).
template <class W>
B3_INLINE W b3_splat(std::uint32_t x) {
  return W{} + x;
}

// The high 32 bits of the 64-bit product x * y.
B3_INLINE std::uint32_t b3_mulhi(std::uint32_t x, std::uint32_t y) {
#if defined(__CUDA_ARCH__)
  return __umulhi(x, y);
#else
  return static_cast<std::uint32_t>((std::uint64_t{x} * y) >> 32);
#endif
}

// How the compression spells its 32-bit additions and its rotation by 7. Every form computes the
// same values; they differ only in the instructions the device compiler picks. The rotation by 7
// is asked for by the G step (0 .. 7 within the round) it belongs to, so a form may spell it one
// way in some steps and another way in the rest.

// The plain operators: the compiler's own choice of instructions.
// Works on every word type.
struct B3PlainOps {
  template <class W>
  B3_INLINE W add(W a, W b) const {
    return a + b;
  }
  template <int Step, class W>
  B3_INLINE W rotr7(W x) const {
    return b3_rotr(x, 7);
  }
};

// Multiply-adds in place of additions and of rotations by 7, so that on a device whose integer ALU
// is the bound the FMA pipe takes part of the work: a + b is a * one + b, and in the G steps whose
// bit is set in kImadSteps rotr(x, 7) is mulhi(x, 2^25) + x * 2^25 (the two halves of x * 2^25
// never overlap); in the other steps it stays a rotation. `one` must hold 1 and come from
// somewhere the compiler cannot see through (a kernel argument), or it folds the multiplications
// back into the plain forms; `k25` must hold one << 25. Scalar words only.
template <unsigned kImadSteps>
struct B3ImadOpsIn {
  std::uint32_t one;
  std::uint32_t k25;
  B3_INLINE std::uint32_t add(std::uint32_t a, std::uint32_t b) const { return a * one + b; }
  template <int Step>
  B3_INLINE std::uint32_t rotr7(std::uint32_t x) const {
    if constexpr (((kImadSteps >> Step) & 1u) != 0) {
      return b3_mulhi(x, k25) + x * k25;
    } else {
      return b3_rotr(x, 7);
    }
  }
};

// The rotation by 7 on multiply-adds in every G step.
using B3ImadOps = B3ImadOpsIn<0xffu>;
// The rotation by 7 on multiply-adds in steps 0 .. 6 and a rotation in step 7 (the last diagonal
// step): 49 of a compression's 56, which leaves the integer ALU a little more and the FMA pipe a
// little less than B3ImadOps does.
using B3Imad7Ops = B3ImadOpsIn<0x7fu>;

template <int Step, class Ops, class W>
B3_INLINE void b3_g(const Ops& ops, W* v, int a, int b, int c, int d, W mx, W my) {
  v[a] = ops.add(v[a], v[b]) + mx;
  v[d] = b3_rotr(v[d] ^ v[a], 16);
  v[c] = ops.add(v[c], v[d]);
  v[b] = b3_rotr(v[b] ^ v[c], 12);
  v[a] = ops.add(v[a], v[b]) + my;
  v[d] = b3_rotr(v[d] ^ v[a], 8);
  v[c] = ops.add(v[c], v[d]);
  v[b] = ops.template rotr7<Step>(v[b] ^ v[c]);
}

// One round; s0..s15 are the message word indices of this round's permutation.
#define B3_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15) \
  b3_g<0>(ops, v, 0, 4, 8, 12, m[s0], m[s1]);                                          \
  b3_g<1>(ops, v, 1, 5, 9, 13, m[s2], m[s3]);                                          \
  b3_g<2>(ops, v, 2, 6, 10, 14, m[s4], m[s5]);                                         \
  b3_g<3>(ops, v, 3, 7, 11, 15, m[s6], m[s7]);                                         \
  b3_g<4>(ops, v, 0, 5, 10, 15, m[s8], m[s9]);                                         \
  b3_g<5>(ops, v, 1, 6, 11, 12, m[s10], m[s11]);                                       \
  b3_g<6>(ops, v, 2, 7, 8, 13, m[s12], m[s13]);                                        \
  b3_g<7>(ops, v, 3, 4, 9, 14, m[s14], m[s15])

// BLAKE3-256 of a message of `block_len` (at most 64) bytes held as sixteen little-endian words
// `m`, zero past the message: one compression of the IV with counter 0 and `flags`. `iv` is the
// BLAKE3 IV (constant memory on the device). `out` may not alias `m`. `ops` spells the
// arithmetic (B3PlainOps, B3ImadOps or B3Imad7Ops); the result is the same with each. With a vector word
// type W every lane is one message of the same length.
template <class Ops, class W>
B3_INLINE void b3_compress_block(const Ops& ops, const std::uint32_t* iv, const W* m, std::uint32_t block_len,
                                 std::uint32_t flags, W* out) {
  const W zero{};
  // clang-format off
  W v[16] = {b3_splat<W>(iv[0]), b3_splat<W>(iv[1]), b3_splat<W>(iv[2]), b3_splat<W>(iv[3]),
             b3_splat<W>(iv[4]), b3_splat<W>(iv[5]), b3_splat<W>(iv[6]), b3_splat<W>(iv[7]),
             b3_splat<W>(iv[0]), b3_splat<W>(iv[1]), b3_splat<W>(iv[2]), b3_splat<W>(iv[3]),
             zero,               zero,               b3_splat<W>(block_len), b3_splat<W>(flags)};
  // clang-format on
  B3_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  B3_ROUND(2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8);
  B3_ROUND(3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1);
  B3_ROUND(10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6);
  B3_ROUND(12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4);
  B3_ROUND(9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7);
  B3_ROUND(11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13);
  out[0] = v[0] ^ v[8];
  out[1] = v[1] ^ v[9];
  out[2] = v[2] ^ v[10];
  out[3] = v[3] ^ v[11];
  out[4] = v[4] ^ v[12];
  out[5] = v[5] ^ v[13];
  out[6] = v[6] ^ v[14];
  out[7] = v[7] ^ v[15];
}

#undef B3_ROUND

}  // namespace miner::gpu
