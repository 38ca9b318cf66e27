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
#include "gpu/kernel_variants.h"
#include "gpu/launch_shape.h"
#include "gpu/pow_chain.cuh"
#include "gpu/pow_chain_abortable.cuh"

namespace miner::gpu {
namespace {

static_assert(std::endian::native == std::endian::little, "Found.hash words are copied out as bytes");

// The CUDA runtime's text for a launch shape the device cannot run.
constexpr const char* kInvalidConfiguration = "invalid configuration argument";

struct Wave {
  int kernel;  // GPU_KERNEL_PLAIN or GPU_KERNEL_IMAD
  Found* found;
  const std::uint32_t* input_words;
  const std::uint8_t* target;
  std::uint64_t start_nonce;
  std::uint32_t iters;
  std::uint32_t count;
  const std::atomic<std::uint32_t>* abort;  // null: the wave cannot be aborted
};

// The stop test of an abortable chain: the abort flag, remembered once seen.
struct AbortCheck {
  const std::atomic<std::uint32_t>* abort;
  bool seen = false;
  bool operator()() {
    if (abort != nullptr && abort->load(std::memory_order_relaxed) != 0) seen = true;
    return seen;
  }
};

enum class ThreadOutcome { Idle, Ground, Aborted };

// The `one` of the IMAD-balanced compression.
volatile std::uint32_t imad_one = 1;

// The kernel number gpu_select_kernel chose; only the launching thread reads or writes it.
int selected_kernel = GPU_KERNEL_DEFAULT;

// The chain of `nonce` with the wave's compression, stopping on the abort flag.
bool wave_chain(const Wave& w, std::uint64_t nonce, AbortCheck& stop, std::uint32_t* h) {
  if (w.kernel == GPU_KERNEL_IMAD) {
    // Read through a volatile, as the device kernel takes it as an argument: the compiler must
    // not fold the multiplications away, or this would not be the same arithmetic.
    const std::uint32_t one = imad_one;
    return pow_chain_unless(B3ImadOps{one, one << 25}, kBlake3Iv, w.input_words, nonce, w.iters, stop, h);
  }
  return pow_chain_unless(B3PlainOps{}, kBlake3Iv, w.input_words, nonce, w.iters, stop, h);
}

// The kernel's steps for logical thread g.
ThreadOutcome run_logical_thread(const Wave& w, std::uint64_t g) {
  if (g >= w.count) return ThreadOutcome::Idle;
  std::atomic_ref<std::uint32_t> flag(w.found->flag);
  if (flag.load(std::memory_order_relaxed) != 0) return ThreadOutcome::Idle;
  const std::uint64_t nonce = w.start_nonce + g;
  std::uint32_t h[8];
  AbortCheck stop{w.abort};
  if (!wave_chain(w, nonce, stop, h)) return ThreadOutcome::Aborted;
  if (!hash_below_target(h, w.target)) return ThreadOutcome::Ground;
  std::uint32_t unclaimed = 0;
  if (!flag.compare_exchange_strong(unclaimed, 1, std::memory_order_relaxed)) return ThreadOutcome::Ground;
  // Only the claiming thread gets here; the caller reads these after joining every worker.
  w.found->nonce = nonce;
  std::copy(h, h + 8, w.found->hash);
  return ThreadOutcome::Ground;
}

}  // namespace

unsigned host_worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

int host_wave_kernel() { return selected_kernel == GPU_KERNEL_DEFAULT ? GPU_KERNEL_PLAIN : selected_kernel; }

HostWaveCount grind_wave_host_abortable(Found& found, const std::uint32_t* input_words, const std::uint8_t* target,
                                        std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                        std::int32_t threads_per_block, const std::atomic<std::uint32_t>* abort) {
  const Wave wave{host_wave_kernel(), &found, input_words, target, start_nonce, iters, count, abort};
  const std::uint64_t grid_threads = launch_blocks(count, threads_per_block) * block_size(threads_per_block);
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> chains{0};
  std::atomic<bool> aborted{false};
  auto work = [&] {
    std::uint64_t mine = 0;
    bool stopped = false;
    for (std::uint64_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < grid_threads;) {
      const ThreadOutcome outcome = run_logical_thread(wave, g);
      mine += outcome == ThreadOutcome::Ground ? 1 : 0;
      stopped = stopped || outcome == ThreadOutcome::Aborted;
    }
    chains.fetch_add(mine, std::memory_order_relaxed);
    if (stopped) aborted.store(true, std::memory_order_relaxed);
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
  return {chains.load(std::memory_order_relaxed), aborted.load(std::memory_order_relaxed)};
}

std::uint64_t grind_wave_host(Found& found, const std::uint32_t* input_words, const std::uint8_t* target,
                              std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                              std::int32_t threads_per_block) {
  return grind_wave_host_abortable(found, input_words, target, start_nonce, iters, count, threads_per_block, nullptr)
      .ground;
}

}  // namespace miner::gpu

namespace {

// The stand-in's abort flag; abortable waves read it, any thread raises or clears it.
std::atomic<std::uint32_t> abort_flag{0};

// Both entries report a refused shape under gpu_grind's name, as the same grind.
bool refuse_shape(std::uint32_t count, std::int32_t threads_per_block) {
  if (miner::gpu::launch_shape_fits(count, threads_per_block)) return false;
  std::fprintf(stderr, "gpu_grind CUDA error: %s\n", miner::gpu::kInvalidConfiguration);
  return true;
}

void input_words_of(const std::uint8_t* mining_input, std::uint32_t* words) {
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* b = mining_input + 4 * i;
    words[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
}

}  // namespace

extern "C" int gpu_grind(const std::uint8_t* mining_input, const std::uint8_t* target, std::uint64_t start_nonce,
                         std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                         std::uint64_t* out_nonce, std::uint8_t* out_hash) {
  if (refuse_shape(count, threads_per_block)) return -1;
  std::uint32_t words[8];
  input_words_of(mining_input, words);
  miner::gpu::host_fault_before_wave();
  Found found{};
  miner::gpu::grind_wave_host(found, words, target, start_nonce, iters, count, threads_per_block);
  if (found.flag == 0) return 0;
  *out_nonce = found.nonce;
  std::memcpy(out_hash, found.hash, sizeof found.hash);
  miner::gpu::host_fault_on_found(out_hash);
  return 1;
}

extern "C" int gpu_grind_counted(const std::uint8_t* mining_input, const std::uint8_t* target,
                                 std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                 std::int32_t threads_per_block, std::int32_t abortable, std::uint64_t* out_nonce,
                                 std::uint8_t* out_hash, std::uint64_t* out_ground) {
  if (refuse_shape(count, threads_per_block)) return -1;
  std::uint32_t words[8];
  input_words_of(mining_input, words);
  miner::gpu::host_fault_before_wave();
  Found found{};
  const miner::gpu::HostWaveCount wave = miner::gpu::grind_wave_host_abortable(
      found, words, target, start_nonce, iters, count, threads_per_block, abortable != 0 ? &abort_flag : nullptr);
  *out_ground = wave.ground;
  if (found.flag == 0) return wave.aborted ? 2 : 0;
  *out_nonce = found.nonce;
  std::memcpy(out_hash, found.hash, sizeof found.hash);
  miner::gpu::host_fault_on_found(out_hash);
  return 1;
}

extern "C" void gpu_abort_raise(void) { abort_flag.store(1, std::memory_order_relaxed); }

extern "C" void gpu_abort_clear(void) { abort_flag.store(0, std::memory_order_relaxed); }

extern "C" int gpu_device_info(GpuDeviceInfo* out) {
  // Each worker grinds one chain at a time: the workers are both the "SMs" and the resident limit.
  const unsigned threads = miner::gpu::host_worker_threads();
  out->sm_count = threads;
  out->max_resident_threads = threads;
  std::snprintf(out->name, sizeof out->name, "host stand-in (%u threads)", threads);
  return 0;
}

extern "C" int gpu_kernel_count(void) { return miner::gpu::kKernelCount; }

extern "C" const char* gpu_kernel_name(int kernel) {
  return miner::gpu::kernel_known(kernel) ? miner::gpu::kKernelNames[kernel] : nullptr;
}

extern "C" int gpu_select_kernel(int kernel) {
  if (!miner::gpu::kernel_known(kernel)) return -1;
  miner::gpu::selected_kernel = kernel;
  return 0;
}
