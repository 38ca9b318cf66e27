// The host stand-in's vector paths: the chains of a group of consecutive nonces at once, one nonce
// per lane of a CPU vector, on the widest path the CPU runs (chosen at run time, as builds target
// generic x86-64).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace miner::gpu {

enum class HostLanes { Scalar, Avx2, Avx512 };

// The most lanes a group can have: the AVX-512 path's.
inline constexpr unsigned kMaxHostLanes = 16;

// 1 for Scalar, 8 for Avx2 (8 x u32), 16 for Avx512 (16 x u32).
unsigned host_lane_count(HostLanes path);

// The widest path this CPU runs; Scalar on other architectures.
HostLanes host_lanes_widest();

// `path`, or the widest path this CPU runs when `path` is wider than that.
HostLanes host_lanes_clamped(HostLanes path);

// "scalar", "avx2" or "avx512" (the values of MINER_HOST_LANES); nothing for any other text.
std::optional<HostLanes> parse_host_lanes(std::string_view text);

// The stop test of an abortable chain: the abort flag (none when null), remembered once seen.
struct AbortCheck {
  const std::atomic<std::uint32_t>* abort;
  bool seen = false;
  bool operator()() {
    if (abort != nullptr && abort->load(std::memory_order_relaxed) != 0) seen = true;
    return seen;
  }
};

// The plain compression's chains of the host_lane_count(path) nonces first, first + 1, ...
// (modulo 2^64) on `path`, which this CPU must run: out[l] receives the hash of first + l as
// little-endian words. `stop` is asked before the seed hashes and before every slice of
// kAbortSliceCompressions re-hashes (pow_chain_abortable.cuh), once for all lanes; returns false,
// with `out` unspecified, as soon as it is true.
bool host_lane_chains(HostLanes path, const std::uint32_t* input, std::uint64_t first, std::uint32_t iters,
                      AbortCheck& stop, std::uint32_t (*out)[8]);

}  // namespace miner::gpu
