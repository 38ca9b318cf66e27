// The host stand-in device: gpu_grind on the CPU for machines without a GPU. Same arguments, same
// results as the CUDA module, computed with the same per-thread arithmetic.
#include "gpu/grind_host.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "gpu/gpu_grind.h"
#include "gpu/host_faults.h"
#include "gpu/host_lanes.h"
#include "gpu/kernel_variants.h"
#include "gpu/launch_shape.h"
#include "gpu/pow_chain.cuh"
#include "gpu/pow_chain_abortable.cuh"

namespace miner::gpu {
namespace {

static_assert(std::endian::native == std::endian::little, "Found.hash words are copied out as bytes");

// The CUDA runtime's texts for a launch shape the device cannot run and for an argument out of
// range.
constexpr const char* kInvalidConfiguration = "invalid configuration argument";
constexpr const char* kInvalidValue = "invalid argument";

static_assert(kHostKeptSlots == GPU_MAX_WAVE_RESULTS, "a slot for every result a wave may keep");

struct Wave {
  int kernel;           // GPU_KERNEL_PLAIN, GPU_KERNEL_IMAD or GPU_KERNEL_IMAD7
  Found* found;         // the claim of a wave that does not collect; null when `kept` is set
  HostKept* kept;       // the slots of a collecting wave; null otherwise
  std::uint32_t slots;  // how many of kept->records the wave may write
  const std::uint32_t* input_words;
  const std::uint8_t* target;
  std::uint64_t start_nonce;
  std::uint32_t iters;
  std::uint32_t count;
  const std::atomic<std::uint32_t>* abort;  // null: the wave cannot be aborted
};

enum class ThreadOutcome { Idle, Ground, Aborted };

// The `one` of the IMAD-balanced compressions.
volatile std::uint32_t imad_one = 1;

// The kernel number gpu_select_kernel chose; only the launching thread reads or writes it.
int selected_kernel = GPU_KERNEL_DEFAULT;

// The path host_set_lanes chose, if any; only the launching thread reads or writes it.
std::optional<HostLanes> chosen_lanes;

// MINER_HOST_LANES, read once, clamped to this CPU; unset or unknown: the widest path.
HostLanes lanes_of_environment() {
  static const HostLanes lanes = [] {
    const char* text = std::getenv("MINER_HOST_LANES");
    const std::optional<HostLanes> asked = text != nullptr ? parse_host_lanes(text) : std::nullopt;
    return asked ? host_lanes_clamped(*asked) : host_lanes_widest();
  }();
  return lanes;
}

// The chain of `nonce` with the wave's compression, stopping on the abort flag.
bool wave_chain(const Wave& w, std::uint64_t nonce, AbortCheck& stop, std::uint32_t* h) {
  if (w.kernel == GPU_KERNEL_IMAD || w.kernel == GPU_KERNEL_IMAD7) {
    // Read through a volatile, as the device kernel takes it as an argument: the compiler must
    // not fold the multiplications away, or this would not be the same arithmetic.
    const std::uint32_t one = imad_one;
    if (w.kernel == GPU_KERNEL_IMAD7)
      return pow_chain_unless(B3Imad7Ops{one, one << 25}, kBlake3Iv, w.input_words, nonce, w.iters, stop, h);
    return pow_chain_unless(B3ImadOps{one, one << 25}, kBlake3Iv, w.input_words, nonce, w.iters, stop, h);
  }
  return pow_chain_unless(B3PlainOps{}, kBlake3Iv, w.input_words, nonce, w.iters, stop, h);
}

// Whether the found flag stops a thread that has not started hashing: set, in a wave that does
// not collect.
bool found_already(const Wave& w) {
  return w.kept == nullptr && std::atomic_ref<std::uint32_t>(w.found->flag).load(std::memory_order_relaxed) != 0;
}

// The claim of a qualifying nonce: the compare-and-swap of the found flag from 0 to 1, whose
// winner alone writes the record, or in a collecting wave the next slot of the claim counter,
// written when it is one of the wave's slots. Returns whether the found record was won (always
// true when collecting). The caller reads the records after joining every worker.
bool claim(const Wave& w, std::uint64_t nonce, const std::uint32_t* h) {
  if (w.kept != nullptr) {
    const std::uint32_t slot = std::atomic_ref<std::uint32_t>(w.kept->claims).fetch_add(1, std::memory_order_relaxed);
    if (slot < w.slots) {
      w.kept->records[slot].nonce = nonce;
      std::copy(h, h + 8, w.kept->records[slot].hash);
    }
    return true;
  }
  std::uint32_t unclaimed = 0;
  if (!std::atomic_ref<std::uint32_t>(w.found->flag).compare_exchange_strong(unclaimed, 1, std::memory_order_relaxed))
    return false;
  w.found->nonce = nonce;
  std::copy(h, h + 8, w.found->hash);
  return true;
}

// The kernel's steps for logical thread g.
ThreadOutcome run_logical_thread(const Wave& w, std::uint64_t g) {
  if (g >= w.count) return ThreadOutcome::Idle;
  if (found_already(w)) return ThreadOutcome::Idle;
  const std::uint64_t nonce = w.start_nonce + g;
  std::uint32_t h[8];
  AbortCheck stop{w.abort};
  if (!wave_chain(w, nonce, stop, h)) return ThreadOutcome::Aborted;
  if (hash_below_target(h, w.target)) claim(w, nonce, h);
  return ThreadOutcome::Ground;
}

// The kernel's steps for the `lanes` logical threads g0, g0 + 1, ... at once, on `path`: the
// found flag read once for the group before hashing (unless the wave collects), every lane's chain
// computed, and then the qualifying lanes below w.count claiming in nonce order: the first of them
// alone tries for the found record, every one of them takes a slot of a collecting wave. Returns
// the chains ground to the end that belong to the wave (lanes at or past w.count are computed but
// neither claimed nor counted).
struct GroupOutcome {
  std::uint64_t ground = 0;
  bool aborted = false;
};

GroupOutcome run_lane_group(const Wave& w, HostLanes path, std::uint64_t g0) {
  if (found_already(w)) return {};
  std::uint32_t h[kMaxHostLanes][8];
  AbortCheck stop{w.abort};
  if (!host_lane_chains(path, w.input_words, w.start_nonce + g0, w.iters, stop, h)) return {0, true};
  const std::uint64_t lanes = std::min<std::uint64_t>(host_lane_count(path), w.count - g0);
  for (std::uint64_t l = 0; l < lanes; ++l) {
    if (!hash_below_target(h[l], w.target)) continue;
    claim(w, w.start_nonce + g0 + l, h[l]);
    // A lane that loses the found record loses it for every later lane of the group too.
    if (w.kept == nullptr) break;
  }
  return {lanes, false};
}

// The path a wave of `count` nonces over `workers` workers runs on: vector lanes for the plain
// compression when every worker still gets a group of at least two nonces; the scalar chain for
// smaller waves (a lane group computes all its lanes, so one nonce in it costs more than a
// scalar chain) and for the IMAD-balanced compressions.
HostLanes wave_lanes(int kernel, std::uint64_t count, std::uint64_t workers) {
  if (kernel != GPU_KERNEL_PLAIN) return HostLanes::Scalar;
  const HostLanes lanes = chosen_lanes ? *chosen_lanes : lanes_of_environment();
  if (lanes == HostLanes::Scalar || count < 2 * workers) return HostLanes::Scalar;
  // Fewer lanes when the widest group would leave workers without one.
  if (lanes == HostLanes::Avx512 && count < 16 * workers) return host_lanes_clamped(HostLanes::Avx2);
  return lanes;
}

}  // namespace

unsigned host_worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void host_set_lanes(HostLanes lanes) { chosen_lanes = host_lanes_clamped(lanes); }

int host_wave_kernel() { return selected_kernel == GPU_KERNEL_DEFAULT ? GPU_KERNEL_PLAIN : selected_kernel; }

namespace {

// Every logical thread of `wave` over all hardware threads.
HostWaveCount run_wave(const Wave& wave, std::int32_t threads_per_block) {
  const std::uint32_t count = wave.count;
  const std::uint64_t wanted = std::min<std::uint64_t>(host_worker_threads(), count);
  const HostLanes lanes = wave_lanes(wave.kernel, count, wanted);
  std::atomic<std::uint64_t> chains{0};
  std::atomic<bool> aborted{false};
  std::atomic<std::uint64_t> next{0};
  std::function<void()> work;
  if (lanes == HostLanes::Scalar) {
    const std::uint64_t grid_threads = launch_blocks(count, threads_per_block) * block_size(threads_per_block);
    work = [&, grid_threads] {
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
  } else {
    // The logical threads past count are idle on the device too: the groups cover [0, count).
    const std::uint64_t group = host_lane_count(lanes);
    work = [&, group] {
      std::uint64_t mine = 0;
      bool stopped = false;
      for (std::uint64_t g0; (g0 = next.fetch_add(group, std::memory_order_relaxed)) < count;) {
        const GroupOutcome outcome = run_lane_group(wave, lanes, g0);
        mine += outcome.ground;
        stopped = stopped || outcome.aborted;
      }
      chains.fetch_add(mine, std::memory_order_relaxed);
      if (stopped) aborted.store(true, std::memory_order_relaxed);
    };
  }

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

}  // namespace

HostWaveCount grind_wave_host_abortable(Found& found, const std::uint32_t* input_words, const std::uint8_t* target,
                                        std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                        std::int32_t threads_per_block, const std::atomic<std::uint32_t>* abort) {
  return run_wave({host_wave_kernel(), &found, nullptr, 0, input_words, target, start_nonce, iters, count, abort},
                  threads_per_block);
}

HostWaveCount grind_wave_host_collect(HostKept& kept, std::uint32_t slots, const std::uint32_t* input_words,
                                      const std::uint8_t* target, std::uint64_t start_nonce, std::uint32_t iters,
                                      std::uint32_t count, std::int32_t threads_per_block,
                                      const std::atomic<std::uint32_t>* abort) {
  const std::uint32_t usable = std::min<std::uint32_t>(slots, kHostKeptSlots);
  return run_wave({host_wave_kernel(), nullptr, &kept, usable, input_words, target, start_nonce, iters, count, abort},
                  threads_per_block);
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

extern "C" int gpu_grind_collect(const std::uint8_t* mining_input, const std::uint8_t* target,
                                 std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                 std::int32_t threads_per_block, std::int32_t abortable, std::uint32_t max_results,
                                 GpuWaveResult* out_results, std::uint32_t* out_qualifying, std::uint64_t* out_ground) {
  if (max_results == 0 || max_results > GPU_MAX_WAVE_RESULTS) {
    std::fprintf(stderr, "gpu_grind CUDA error: %s\n", miner::gpu::kInvalidValue);
    return -1;
  }
  if (refuse_shape(count, threads_per_block)) return -1;
  std::uint32_t words[8];
  input_words_of(mining_input, words);
  miner::gpu::host_fault_before_wave();
  const std::atomic<std::uint32_t>* abort = abortable != 0 ? &abort_flag : nullptr;
  miner::gpu::HostKept kept{};
  miner::gpu::HostWaveCount wave;
  if (max_results == 1) {
    Found found{};
    wave = miner::gpu::grind_wave_host_abortable(found, words, target, start_nonce, iters, count, threads_per_block,
                                                 abort);
    if (found.flag != 0) {
      kept.claims = 1;
      kept.records[0].nonce = found.nonce;
      std::copy(found.hash, found.hash + 8, kept.records[0].hash);
    }
  } else {
    wave = miner::gpu::grind_wave_host_collect(kept, max_results, words, target, start_nonce, iters, count,
                                               threads_per_block, abort);
  }
  *out_ground = wave.ground;
  *out_qualifying = kept.claims;
  if (kept.claims == 0) return wave.aborted ? 2 : 0;
  const std::uint32_t written = std::min(kept.claims, max_results);
  for (std::uint32_t k = 0; k < written; ++k) {
    out_results[k].nonce = kept.records[k].nonce;
    std::memcpy(out_results[k].hash, kept.records[k].hash, sizeof kept.records[k].hash);
    miner::gpu::host_fault_on_found(out_results[k].hash);
  }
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
