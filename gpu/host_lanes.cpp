// The vector paths of the host stand-in. Each is the shared compression (blake3_compress.cuh) on a
// GCC vector word type, in a function built for its instruction set; only functions the CPU runs
// are ever called, so the rest of the build stays generic.
#include "gpu/host_lanes.h"

#include "gpu/pow_chain_abortable.cuh"

namespace miner::gpu {
namespace {

// Computes the chains of Lanes consecutive nonces at once, one per element of W, which must hold
// exactly Lanes 32-bit words. The lanes share one stop check, so they finish or stop together; on
// a stop it returns false and leaves out unwritten.
template <class W, unsigned Lanes>
B3_INLINE bool lane_chains(const std::uint32_t* input, std::uint64_t first, std::uint32_t iters, AbortCheck& stop,
                           std::uint32_t (*out)[8]) {
  W lo{};
  W hi{};
  for (unsigned l = 0; l < Lanes; ++l) {
    // Added in 64 bits before the split so that a carry reaches the high word: first = 0xFFFFFFFF
    // gives lane 1 lo = 0 and hi = 1.
    const std::uint64_t nonce = first + l;
    lo[l] = static_cast<std::uint32_t>(nonce);
    hi[l] = static_cast<std::uint32_t>(nonce >> 32);
  }
  W h[8];
  if (!pow_chain_words_unless(B3PlainOps{}, kBlake3Iv, input, lo, hi, iters, stop, h)) return false;
  // h[i] holds word i of every lane; the copy transposes this so that out[l] is one nonce's whole
  // hash.
  for (unsigned l = 0; l < Lanes; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = h[i][l];
  return true;
}

bool scalar_chain(const std::uint32_t* input, std::uint64_t first, std::uint32_t iters, AbortCheck& stop,
                  std::uint32_t (*out)[8]) {
  return pow_chain_unless(B3PlainOps{}, kBlake3Iv, input, first, iters, stop, out[0]);
}

#if defined(__x86_64__) || defined(__i386__)
#define HOST_LANES_X86 1

typedef std::uint32_t U32x8 __attribute__((vector_size(32)));
typedef std::uint32_t U32x16 __attribute__((vector_size(64)));

__attribute__((target("avx2"))) bool avx2_chains(const std::uint32_t* input, std::uint64_t first, std::uint32_t iters,
                                                 AbortCheck& stop, std::uint32_t (*out)[8]) {
  return lane_chains<U32x8, 8>(input, first, iters, stop, out);
}

__attribute__((target("avx512f"))) bool avx512_chains(const std::uint32_t* input, std::uint64_t first,
                                                      std::uint32_t iters, AbortCheck& stop, std::uint32_t (*out)[8]) {
  return lane_chains<U32x16, 16>(input, first, iters, stop, out);
}
#endif

}  // namespace

// Must match the lane counts the vector functions are built with: waves advance their nonces by
// this number, so a larger value would skip nonces and a smaller one would grind some twice.
unsigned host_lane_count(HostLanes path) {
  switch (path) {
    case HostLanes::Avx2:
      return 8;
    case HostLanes::Avx512:
      return 16;
    case HostLanes::Scalar:
      break;
  }
  return 1;
}

HostLanes host_lanes_widest() {
#ifdef HOST_LANES_X86
  if (__builtin_cpu_supports("avx512f")) return HostLanes::Avx512;
  if (__builtin_cpu_supports("avx2")) return HostLanes::Avx2;
#endif
  return HostLanes::Scalar;
}

// Lane counts give the order: avx512 asked for on an AVX2 CPU compares 16 with 8 and becomes Avx2,
// while a narrower request is kept.
HostLanes host_lanes_clamped(HostLanes path) {
  const HostLanes widest = host_lanes_widest();
  return host_lane_count(path) > host_lane_count(widest) ? widest : path;
}

std::optional<HostLanes> parse_host_lanes(std::string_view text) {
  if (text == "scalar") return HostLanes::Scalar;
  if (text == "avx2") return HostLanes::Avx2;
  if (text == "avx512") return HostLanes::Avx512;
  return std::nullopt;
}

// Doesn't check the CPU, so path must already be clamped, or an unsupported instruction could be
// executed. out needs a row for each lane of path.
bool host_lane_chains(HostLanes path, const std::uint32_t* input, std::uint64_t first, std::uint32_t iters,
                      AbortCheck& stop, std::uint32_t (*out)[8]) {
#ifdef HOST_LANES_X86
  if (path == HostLanes::Avx512) return avx512_chains(input, first, iters, stop, out);
  if (path == HostLanes::Avx2) return avx2_chains(input, first, iters, stop, out);
#endif
  return scalar_chain(input, first, iters, stop, out);
}

}  // namespace miner::gpu
