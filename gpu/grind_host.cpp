// The host stand-in device: gpu_grind on the CPU for machines without a GPU. Same arguments, same
// results as the CUDA module, computed with the same per-thread arithmetic.
#include "gpu/grind_host.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "gpu/gpu_grind.h"
#include "gpu/host_faults.h"
#include "gpu/launch_shape.h"
#include "gpu/pow_chain.cuh"

namespace miner::gpu {
namespace {

static_assert(std::endian::native == std::endian::little, "Found.hash words are copied out as bytes");

// The CUDA runtime's text for a launch shape the device cannot run.
constexpr const char* kInvalidConfiguration = "invalid configuration argument";

struct Wave {
  Found* found;
  const std::uint32_t* input_words;
  const std::uint8_t* target;
  std::uint64_t start_nonce;
  std::uint32_t iters;
  std::uint32_t count;
};

// The kernel's steps for logical thread g. Returns whether it ground a chain.
bool run_logical_thread(const Wave& w, std::uint64_t g) {
  if (g >= w.count) return false;
  std::atomic_ref<std::uint32_t> flag(w.found->flag);
  if (flag.load(std::memory_order_relaxed) != 0) return false;
  const std::uint64_t nonce = w.start_nonce + g;
  std::uint32_t h[8];
  pow_chain(kBlake3Iv, w.input_words, nonce, w.iters, h);
  if (!hash_below_target(h, w.target)) return true;
  std::uint32_t unclaimed = 0;
  if (!flag.compare_exchange_strong(unclaimed, 1, std::memory_order_relaxed)) return true;
  // Only the claiming thread gets here; the caller reads these after joining every worker.
  w.found->nonce = nonce;
  std::copy(h, h + 8, w.found->hash);
  return true;
}

}  // namespace

unsigned host_worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::uint64_t grind_wave_host(Found& found, const std::uint32_t* input_words, const std::uint8_t* target,
                              std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                              std::int32_t threads_per_block) {
  const Wave wave{&found, input_words, target, start_nonce, iters, count};
  const std::uint64_t grid_threads = launch_blocks(count, threads_per_block) * block_size(threads_per_block);
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> chains{0};
  auto work = [&] {
    std::uint64_t mine = 0;
    for (std::uint64_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < grid_threads;)
      mine += run_logical_thread(wave, g) ? 1 : 0;
    chains.fetch_add(mine, std::memory_order_relaxed);
  };

  const std::uint64_t wanted = std::min<std::uint64_t>(host_worker_threads(), count);
  std::vector<std::thread> helpers;
  for (std::uint64_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers only slow the wave down; the calling thread still grinds all of it
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return chains.load(std::memory_order_relaxed);
}

}  // namespace miner::gpu

extern "C" int gpu_grind(const std::uint8_t* mining_input, const std::uint8_t* target, std::uint64_t start_nonce,
                         std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                         std::uint64_t* out_nonce, std::uint8_t* out_hash) {
  using namespace miner::gpu;
  if (!launch_shape_fits(count, threads_per_block)) {
    std::fprintf(stderr, "gpu_grind CUDA error: %s\n", kInvalidConfiguration);
    return -1;
  }
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* b = mining_input + 4 * i;
    words[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  host_fault_before_wave();
  Found found{};
  grind_wave_host(found, words, target, start_nonce, iters, count, threads_per_block);
  if (found.flag == 0) return 0;
  *out_nonce = found.nonce;
  std::memcpy(out_hash, found.hash, sizeof found.hash);
  host_fault_on_found(out_hash);
  return 1;
}

extern "C" int gpu_device_info(GpuDeviceInfo* out) {
  // Each worker grinds one chain at a time: the workers are both the "SMs" and the resident limit.
  const unsigned threads = miner::gpu::host_worker_threads();
  out->sm_count = threads;
  out->max_resident_threads = threads;
  std::snprintf(out->name, sizeof out->name, "host stand-in (%u threads)", threads);
  return 0;
}
