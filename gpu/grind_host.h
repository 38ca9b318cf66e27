// The host stand-in's wave, exposed so tests can drive the kernel's steps directly.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/found.h"
#include "gpu/host_lanes.h"

namespace miner::gpu {

// The hardware threads a wave is spread over (at most the wave's nonces): at least 1.
unsigned host_worker_threads();

// The concrete kernel (GPU_KERNEL_PLAIN, GPU_KERNEL_IMAD or GPU_KERNEL_IMAD7) the next wave runs: the one
// gpu_select_kernel chose, number 0 being the plain compression on the host.
int host_wave_kernel();

// Makes every later wave run its plain-compression chains on `lanes` at the widest (clamped to what
// this CPU runs), in place of MINER_HOST_LANES. Called from the thread that launches the waves.
void host_set_lanes(HostLanes lanes);

// Runs one wave on the host the way grind_kernel runs it on the device: every logical thread
// g = 0 .. launch_blocks(count, tpb) * block_size(tpb) - 1 of the grid does the kernel's steps
// against `found` (threads with g >= count stay idle; a thread that sees `flag` set before hashing
// skips; the first compare-and-swap of `flag` from 0 to 1 claims the record and only its thread
// writes `nonce` and `hash`), with the compression of host_wave_kernel(). The logical threads are spread over all
// hardware threads. The plain compression runs on vector lanes when the wave is large enough (see
// host_lanes.h; the widest path the CPU has, or MINER_HOST_LANES=scalar|avx2|avx512, or
// host_set_lanes): a worker then takes a group of 8 or 16 consecutive logical threads below
// `count`, reads `flag` once for the group before hashing, and tries the group's qualifying lanes
// for the claim in nonce order; lanes at or past `count` are computed but never claimed or
// counted. The caller checks launch_shape_fits first. Returns the number of chains that were ground.
std::uint64_t grind_wave_host(Found& found, const std::uint32_t* input_words, const std::uint8_t* target,
                              std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                              std::int32_t threads_per_block);

struct HostWaveCount {
  std::uint64_t ground = 0;  // chains ground to the end
  bool aborted = false;      // some logical thread stopped on the abort flag
};

// grind_wave_host, where each logical thread also reads `abort` (when not null) before its chain
// and after every kAbortSliceCompressions re-hashes, and stops when it is nonzero: it grinds no
// further and claims nothing.
HostWaveCount grind_wave_host_abortable(Found& found, const std::uint32_t* input_words, const std::uint8_t* target,
                                        std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                        std::int32_t threads_per_block, const std::atomic<std::uint32_t>* abort);

// The slots of a collecting wave on the host, as the CUDA module keeps them on the device: the
// claim counter and the records of the first slots claimed.
inline constexpr std::uint32_t kHostKeptSlots = 16;
struct HostKept {
  std::uint32_t claims = 0;  // qualifying logical threads, each of which took the next slot
  WaveRecord records[kHostKeptSlots];
};

// grind_wave_host_abortable's wave, collecting: no logical thread reads a found flag, so every one
// below `count` grinds its chain to the end unless stopped on `abort`; each qualifying one takes
// slot kept.claims++ and writes records[slot] when the slot is below `slots` (at most
// kHostKeptSlots). A lane group's qualifying lanes take their slots in nonce order.
HostWaveCount grind_wave_host_collect(HostKept& kept, std::uint32_t slots, const std::uint32_t* input_words,
                                      const std::uint8_t* target, std::uint64_t start_nonce, std::uint32_t iters,
                                      std::uint32_t count, std::int32_t threads_per_block,
                                      const std::atomic<std::uint32_t>* abort);

}  // namespace miner::gpu
