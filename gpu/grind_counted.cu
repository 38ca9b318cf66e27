// The CUDA module's counting, abortable wave: grind_counted_kernel, its IMAD-balanced siblings
// grind_counted_kernel_imad and grind_counted_kernel_imad7, and their launcher gpu_grind_collect (gpu_grind_counted
// over it is grind_counted_entry.cpp's), beside grind_kernel and gpu_grind (grind.cu), which they leave as they are.
// The launcher runs the variant gpu_select_kernel chose. The abort flag is one word of mapped pinned host memory: the
// host writes it while the kernel runs, and each thread reads it through its device alias between slices of its chain.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gpu/found.h"
#include "gpu/gpu_grind.h"
#include "gpu/kernel_selection.cuh"
#include "gpu/launch_shape.h"
#include "gpu/pow_chain_abortable.cuh"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Found.hash words are copied out as bytes");

// This translation unit's own copy of the IV: constant memory is per module.
__constant__ std::uint32_t B3_IV_COUNTED[8] = {
    miner::gpu::kBlake3Iv[0], miner::gpu::kBlake3Iv[1], miner::gpu::kBlake3Iv[2], miner::gpu::kBlake3Iv[3],
    miner::gpu::kBlake3Iv[4], miner::gpu::kBlake3Iv[5], miner::gpu::kBlake3Iv[6], miner::gpu::kBlake3Iv[7]};

// What the threads of one counted wave report besides the claim.
struct WaveTally {
  unsigned long long ground;  // chains ground to the end: one atomic add per block
  unsigned int aborted;       // set by a block in which some thread stopped on the abort flag
  unsigned int claims;        // a collecting wave's qualifying threads: one atomic add each
};

namespace {

// The stop test of a device chain: the abort word (null when the wave cannot be aborted).
struct DeviceAbortCheck {
  const volatile unsigned int* abort;
  bool seen;
  __device__ __forceinline__ bool operator()() {
    if (abort != nullptr && *abort != 0u) seen = true;
    return seen;
  }
};

}  // namespace

// grind_kernel's steps for thread g (the same chain, target test and claim), with the abort test
// of pow_chain_unless, and every block adding its ground chains to tally->ground once. With
// max_results above 1 the wave collects: no thread reads the found flag, and a qualifying thread
// takes slot tally->claims++ and writes records[slot] when the slot is below max_results (`found`
// is then unused, as `records` is otherwise).
template <class Ops>
__device__ __forceinline__ void counted_thread(const Ops& ops, const std::uint32_t* input_words,
                                               const std::uint8_t* target, std::uint64_t start_nonce,
                                               std::uint32_t iters, std::uint32_t count, Found* found,
                                               const volatile unsigned int* abort, WaveTally* tally,
                                               WaveRecord* records, std::uint32_t max_results) {
  const std::uint64_t g = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  const bool collect = max_results > 1;
  bool ground = false;
  DeviceAbortCheck stop{abort, false};
  // No early return: every thread of the block reaches the block-wide counts below.
  if (g < count && (collect || found->flag == 0)) {
    const std::uint64_t nonce = start_nonce + g;
    const std::uint32_t input[8] = {input_words[0], input_words[1], input_words[2], input_words[3],
                                    input_words[4], input_words[5], input_words[6], input_words[7]};
    std::uint32_t h[8];
    if (miner::gpu::pow_chain_unless(ops, B3_IV_COUNTED, input, nonce, iters, stop, h)) {
      ground = true;
      if (miner::gpu::hash_below_target(h, target)) {
        if (collect) {
          const unsigned int slot = atomicAdd(&tally->claims, 1u);
          if (slot < max_results) {
            records[slot].nonce = nonce;
            for (int i = 0; i < 8; ++i) records[slot].hash[i] = h[i];
          }
        } else if (atomicCAS(&found->flag, 0u, 1u) == 0u) {
          found->nonce = nonce;
          for (int i = 0; i < 8; ++i) found->hash[i] = h[i];
        }
      }
    }
  }
  const int block_ground = __syncthreads_count(ground);
  const int block_aborted = __syncthreads_or(stop.seen);
  if (threadIdx.x == 0) {
    if (block_ground != 0) atomicAdd(&tally->ground, static_cast<unsigned long long>(block_ground));
    if (block_aborted != 0) tally->aborted = 1u;
  }
}

// The plain compression.
__global__ void grind_counted_kernel(const std::uint32_t* input_words, const std::uint8_t* target,
                                     std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count, Found* found,
                                     const volatile unsigned int* abort, WaveTally* tally, WaveRecord* records,
                                     std::uint32_t max_results) {
  counted_thread(miner::gpu::B3PlainOps{}, input_words, target, start_nonce, iters, count, found, abort, tally, records,
                 max_results);
}

// The IMAD-balanced compression; `one` must be 1 (see grind_kernel_imad).
__global__ void grind_counted_kernel_imad(const std::uint32_t* input_words, const std::uint8_t* target,
                                          std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                          Found* found, const volatile unsigned int* abort, WaveTally* tally,
                                          WaveRecord* records, std::uint32_t max_results, std::uint32_t one) {
  counted_thread(miner::gpu::B3ImadOps{one, one << 25}, input_words, target, start_nonce, iters, count, found, abort,
                 tally, records, max_results);
}

// The IMAD-balanced compression with one G step's rotation by 7 left a rotation (see
// grind_kernel_imad7); `one` must be 1.
__global__ void grind_counted_kernel_imad7(const std::uint32_t* input_words, const std::uint8_t* target,
                                           std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                           Found* found, const volatile unsigned int* abort, WaveTally* tally,
                                           WaveRecord* records, std::uint32_t max_results, std::uint32_t one) {
  counted_thread(miner::gpu::B3Imad7Ops{one, one << 25}, input_words, target, start_nonce, iters, count, found, abort,
                 tally, records, max_results);
}

namespace {

// The abort word: allocated once, on first use by any entry, and kept for the process's life.
std::once_flag abort_once;
unsigned int* abort_host = nullptr;      // null when the allocation failed
unsigned int* abort_device = nullptr;    // its device alias
cudaError_t abort_status = cudaSuccess;  // the allocation's status

void allocate_abort_word() {
  std::call_once(abort_once, [] {
    // Sleep rather than spin while a wave runs, and allow mapped host memory. When gpu_grind has
    // already set up the device this is refused, and harmlessly so: a 64-bit process maps pinned
    // host memory anyway. The status of this call alone is not needed, so clear it.
    (void)cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync | cudaDeviceMapHost);
    (void)cudaGetLastError();
    void* host = nullptr;
    void* device = nullptr;
    abort_status = cudaHostAlloc(&host, sizeof(unsigned int), cudaHostAllocMapped);
    if (abort_status == cudaSuccess) abort_status = cudaHostGetDevicePointer(&device, host, 0);
    if (abort_status != cudaSuccess) {
      if (host != nullptr) (void)cudaFreeHost(host);
      return;
    }
    __atomic_store_n(static_cast<unsigned int*>(host), 0u, __ATOMIC_SEQ_CST);
    abort_host = static_cast<unsigned int*>(host);
    abort_device = static_cast<unsigned int*>(device);
  });
}

void store_abort(unsigned int value) {
  allocate_abort_word();
  if (abort_host != nullptr) __atomic_store_n(abort_host, value, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" void gpu_abort_raise(void) { store_abort(1u); }

extern "C" void gpu_abort_clear(void) { store_abort(0u); }

extern "C" int gpu_grind_collect(const std::uint8_t* mining_input, const std::uint8_t* target,
                                 std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                 std::int32_t threads_per_block, std::int32_t abortable, std::uint32_t max_results,
                                 GpuWaveResult* out_results, std::uint32_t* out_qualifying, std::uint64_t* out_ground) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* b = mining_input + 4 * i;
    words[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  const bool collect = max_results > 1;
  allocate_abort_word();

  std::uint32_t* d_words = nullptr;
  std::uint8_t* d_target = nullptr;
  Found* d_found = nullptr;  // the claim of a wave that does not collect
  WaveTally* d_tally = nullptr;
  WaveRecord* d_records = nullptr;  // the slots of one that does
  Found found;
  WaveTally tally;
  WaveRecord records[GPU_MAX_WAVE_RESULTS];
  std::memset(&found, 0, sizeof found);
  std::memset(&tally, 0, sizeof tally);
  std::uint32_t kept = 0;
  cudaError_t status = abortable != 0 ? abort_status : cudaSuccess;
  if (max_results == 0 || max_results > GPU_MAX_WAVE_RESULTS) status = cudaErrorInvalidValue;
  do {
    if (status != cudaSuccess) break;
    if ((status = cudaMalloc(&d_words, sizeof words)) != cudaSuccess) break;
    if ((status = cudaMalloc(&d_target, 32)) != cudaSuccess) break;
    if (!collect && (status = cudaMalloc(&d_found, sizeof(Found))) != cudaSuccess) break;
    if ((status = cudaMalloc(&d_tally, sizeof(WaveTally))) != cudaSuccess) break;
    if (collect && (status = cudaMalloc(&d_records, max_results * sizeof(WaveRecord))) != cudaSuccess) break;
    if ((status = cudaMemcpy(d_words, words, sizeof words, cudaMemcpyHostToDevice)) != cudaSuccess) break;
    if ((status = cudaMemcpy(d_target, target, 32, cudaMemcpyHostToDevice)) != cudaSuccess) break;
    if (!collect && (status = cudaMemcpy(d_found, &found, sizeof(Found), cudaMemcpyHostToDevice)) != cudaSuccess) break;
    if ((status = cudaMemcpy(d_tally, &tally, sizeof(WaveTally), cudaMemcpyHostToDevice)) != cudaSuccess) break;

    int kernel = GPU_KERNEL_PLAIN;
    if ((status = miner::gpu::selected_wave_kernel(&kernel)) != cudaSuccess) break;
    const std::uint32_t threads = miner::gpu::block_size(threads_per_block);
    const std::uint64_t blocks = miner::gpu::launch_blocks(count, threads_per_block);
    if (blocks > 0) {  // an empty wave has nothing to launch
      const dim3 grid(static_cast<unsigned>(blocks));
      const volatile unsigned int* abort = abortable != 0 ? abort_device : nullptr;
      if (kernel == GPU_KERNEL_IMAD)
        grind_counted_kernel_imad<<<grid, dim3(threads)>>>(d_words, d_target, start_nonce, iters, count, d_found, abort,
                                                           d_tally, d_records, max_results, 1u);
      else if (kernel == GPU_KERNEL_IMAD7)
        grind_counted_kernel_imad7<<<grid, dim3(threads)>>>(d_words, d_target, start_nonce, iters, count, d_found,
                                                            abort, d_tally, d_records, max_results, 1u);
      else
        grind_counted_kernel<<<grid, dim3(threads)>>>(d_words, d_target, start_nonce, iters, count, d_found, abort,
                                                      d_tally, d_records, max_results);
      if ((status = cudaGetLastError()) != cudaSuccess) break;
    }
    if ((status = cudaDeviceSynchronize()) != cudaSuccess) break;
    if (!collect && (status = cudaMemcpy(&found, d_found, sizeof(Found), cudaMemcpyDeviceToHost)) != cudaSuccess) break;
    if ((status = cudaMemcpy(&tally, d_tally, sizeof(WaveTally), cudaMemcpyDeviceToHost)) != cudaSuccess) break;
    // Only the slots that were claimed hold records.
    kept = collect ? (tally.claims < max_results ? tally.claims : max_results) : found.flag != 0 ? 1u : 0u;
    if (collect && kept > 0 &&
        (status = cudaMemcpy(records, d_records, kept * sizeof(WaveRecord), cudaMemcpyDeviceToHost)) != cudaSuccess)
      break;
  } while (false);

  if (d_words != nullptr) (void)cudaFree(d_words);
  if (d_target != nullptr) (void)cudaFree(d_target);
  if (d_found != nullptr) (void)cudaFree(d_found);
  if (d_tally != nullptr) (void)cudaFree(d_tally);
  if (d_records != nullptr) (void)cudaFree(d_records);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "gpu_grind CUDA error: %s\n", cudaGetErrorString(status));
    return -1;
  }
  *out_ground = tally.ground;
  if (kept == 0) {
    *out_qualifying = 0;
    return tally.aborted != 0 ? 2 : 0;
  }
  if (!collect) {
    records[0].nonce = found.nonce;
    std::memcpy(records[0].hash, found.hash, sizeof found.hash);
  }
  for (std::uint32_t k = 0; k < kept; ++k) {
    out_results[k].nonce = records[k].nonce;
    std::memcpy(out_results[k].hash, records[k].hash, sizeof records[k].hash);
  }
  *out_qualifying = collect ? tally.claims : 1u;
  return 1;
}
