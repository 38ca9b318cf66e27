// The CUDA module: grind_kernel and its IMAD-balanced siblings grind_kernel_imad and
// grind_kernel_imad7, then their launcher gpu_grind. nvcc generates the registration of the embedded device code (the
// kernels and B3_IV, under their device names) and the launch stubs.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>

#include "gpu/found.h"
#include "gpu/gpu_grind.h"
#include "gpu/kernel_selection.cuh"
#include "gpu/kernel_variants.h"
#include "gpu/launch_shape.h"
#include "gpu/pow_chain.cuh"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Found.hash words are copied out as bytes");

__constant__ std::uint32_t B3_IV[8] = {miner::gpu::kBlake3Iv[0], miner::gpu::kBlake3Iv[1], miner::gpu::kBlake3Iv[2],
                                       miner::gpu::kBlake3Iv[3], miner::gpu::kBlake3Iv[4], miner::gpu::kBlake3Iv[5],
                                       miner::gpu::kBlake3Iv[6], miner::gpu::kBlake3Iv[7]};

// One thread's steps: thread g grinds start_nonce + g (mod 2^64) for g < count. The first
// qualifying thread whose compare-and-swap of found->flag succeeds writes its nonce and hash; a
// thread that finds the flag already set before it starts hashing skips its nonce.
template <class Ops>
__device__ __forceinline__ void grind_thread(const Ops& ops, const std::uint32_t* input_words,
                                             const std::uint8_t* target, std::uint64_t start_nonce, std::uint32_t iters,
                                             std::uint32_t count, Found* found) {
  // 64-bit: the tail of the last block may lie past 2^32 - 1 and must stay idle, not wrap round.
  const std::uint64_t g = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (g >= count) return;
  if (found->flag != 0) return;
  const std::uint64_t nonce = start_nonce + g;
  const std::uint32_t input[8] = {input_words[0], input_words[1], input_words[2], input_words[3],
                                  input_words[4], input_words[5], input_words[6], input_words[7]};
  std::uint32_t h[8];
  miner::gpu::pow_chain(ops, B3_IV, input, nonce, iters, h);
  if (!miner::gpu::hash_below_target(h, target)) return;
  if (atomicCAS(&found->flag, 0u, 1u) != 0u) return;
  found->nonce = nonce;
  for (int i = 0; i < 8; ++i) found->hash[i] = h[i];
}

// The plain compression, one thread per nonce.
__global__ void grind_kernel(const std::uint32_t* input_words, const std::uint8_t* target, std::uint64_t start_nonce,
                             std::uint32_t iters, std::uint32_t count, Found* found) {
  grind_thread(miner::gpu::B3PlainOps{}, input_words, target, start_nonce, iters, count, found);
}

// The IMAD-balanced compression, one thread per nonce. `one` must be 1: as an argument its value
// is unknown to the compiler, which therefore keeps the multiply-adds.
__global__ void grind_kernel_imad(const std::uint32_t* input_words, const std::uint8_t* target,
                                  std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count, Found* found,
                                  std::uint32_t one) {
  grind_thread(miner::gpu::B3ImadOps{one, one << 25}, input_words, target, start_nonce, iters, count, found);
}

// grind_kernel_imad with the rotation by 7 of the last G step of each round left a rotation;
// `one` must be 1.
__global__ void grind_kernel_imad7(const std::uint32_t* input_words, const std::uint8_t* target,
                                   std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count, Found* found,
                                   std::uint32_t one) {
  grind_thread(miner::gpu::B3Imad7Ops{one, one << 25}, input_words, target, start_nonce, iters, count, found);
}

namespace {

// Set once the device flags have been chosen; only the main thread calls gpu_grind.
bool device_flags_set = false;

// The kernel number gpu_select_kernel chose, and what number 0 means on this device once asked.
int selected_kernel = GPU_KERNEL_DEFAULT;
int device_default_kernel = GPU_KERNEL_DEFAULT;

// Launches the chosen kernel over `blocks` blocks of `threads`; the status of the launch itself.
cudaError_t launch_wave(int kernel, unsigned blocks, unsigned threads, const std::uint32_t* d_words,
                        const std::uint8_t* d_target, std::uint64_t start_nonce, std::uint32_t iters,
                        std::uint32_t count, Found* d_found) {
  if (kernel == GPU_KERNEL_IMAD)
    grind_kernel_imad<<<dim3(blocks), dim3(threads)>>>(d_words, d_target, start_nonce, iters, count, d_found, 1u);
  else if (kernel == GPU_KERNEL_IMAD7)
    grind_kernel_imad7<<<dim3(blocks), dim3(threads)>>>(d_words, d_target, start_nonce, iters, count, d_found, 1u);
  else
    grind_kernel<<<dim3(blocks), dim3(threads)>>>(d_words, d_target, start_nonce, iters, count, d_found);
  return cudaGetLastError();
}

}  // namespace

namespace miner::gpu {

// Number 0 is card_default_kernel of the device's compute capability (kernel_variants.h).
cudaError_t selected_wave_kernel(int* kernel) {
  if (selected_kernel != GPU_KERNEL_DEFAULT) {
    *kernel = selected_kernel;
    return cudaSuccess;
  }
  if (device_default_kernel == GPU_KERNEL_DEFAULT) {
    int device = 0;
    int major = 0;
    cudaError_t status = cudaGetDevice(&device);
    if (status == cudaSuccess) status = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
    if (status != cudaSuccess) return status;
    device_default_kernel = miner::gpu::card_default_kernel(major);
  }
  *kernel = device_default_kernel;
  return cudaSuccess;
}

}  // namespace miner::gpu

extern "C" int gpu_grind(const std::uint8_t* mining_input, const std::uint8_t* target, std::uint64_t start_nonce,
                         std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                         std::uint64_t* out_nonce, std::uint8_t* out_hash) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* b = mining_input + 4 * i;
    words[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  if (!device_flags_set) {
    // Sleep rather than spin while a wave runs. The status is not needed: any failure shows up
    // again in the calls below, so clear it here and let the launch check see only the launch.
    (void)cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync);
    (void)cudaGetLastError();
    device_flags_set = true;
  }

  std::uint32_t* d_words = nullptr;
  std::uint8_t* d_target = nullptr;
  Found* d_found = nullptr;
  Found found;
  std::memset(&found, 0, sizeof found);
  cudaError_t status = cudaSuccess;
  int kernel = GPU_KERNEL_PLAIN;
  do {
    if ((status = cudaMalloc(&d_words, sizeof words)) != cudaSuccess) break;
    if ((status = cudaMalloc(&d_target, 32)) != cudaSuccess) break;
    if ((status = cudaMalloc(&d_found, sizeof(Found))) != cudaSuccess) break;
    if ((status = cudaMemcpy(d_words, words, sizeof words, cudaMemcpyHostToDevice)) != cudaSuccess) break;
    if ((status = cudaMemcpy(d_target, target, 32, cudaMemcpyHostToDevice)) != cudaSuccess) break;
    if ((status = cudaMemcpy(d_found, &found, sizeof(Found), cudaMemcpyHostToDevice)) != cudaSuccess) break;

    if ((status = miner::gpu::selected_wave_kernel(&kernel)) != cudaSuccess) break;
    const std::uint32_t threads = miner::gpu::block_size(threads_per_block);
    const std::uint64_t blocks = miner::gpu::launch_blocks(count, threads_per_block);
    if (blocks > 0) {  // an empty wave has nothing to launch
      // blocks <= 2^32 - 1 always fits the grid's x field; the runtime refuses a shape beyond
      // the device's limits, and that refusal is a failed wave, not an empty one.
      status = launch_wave(kernel, static_cast<unsigned>(blocks), threads, d_words, d_target, start_nonce, iters, count,
                           d_found);
      if (status != cudaSuccess) break;
    }
    if ((status = cudaDeviceSynchronize()) != cudaSuccess) break;
    if ((status = cudaMemcpy(&found, d_found, sizeof(Found), cudaMemcpyDeviceToHost)) != cudaSuccess) break;
  } while (false);

  if (d_words != nullptr) (void)cudaFree(d_words);
  if (d_target != nullptr) (void)cudaFree(d_target);
  if (d_found != nullptr) (void)cudaFree(d_found);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "gpu_grind CUDA error: %s\n", cudaGetErrorString(status));
    return -1;
  }
  if (found.flag == 0) return 0;
  *out_nonce = found.nonce;
  std::memcpy(out_hash, found.hash, sizeof found.hash);
  return 1;
}

extern "C" int gpu_kernel_count(void) { return miner::gpu::kKernelCount; }

extern "C" const char* gpu_kernel_name(int kernel) {
  return miner::gpu::kernel_known(kernel) ? miner::gpu::kKernelNames[kernel] : nullptr;
}

extern "C" int gpu_select_kernel(int kernel) {
  if (!miner::gpu::kernel_known(kernel)) return -1;
  selected_kernel = kernel;
  return 0;
}

extern "C" int gpu_device_info(GpuDeviceInfo* out) {
  int device = 0;
  cudaDeviceProp props;
  cudaError_t status = cudaGetDevice(&device);
  if (status == cudaSuccess) status = cudaGetDeviceProperties(&props, device);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "gpu_device_info CUDA error: %s\n", cudaGetErrorString(status));
    return -1;
  }
  const unsigned sms = props.multiProcessorCount > 0 ? static_cast<unsigned>(props.multiProcessorCount) : 0u;
  const unsigned per_sm =
      props.maxThreadsPerMultiProcessor > 0 ? static_cast<unsigned>(props.maxThreadsPerMultiProcessor) : 0u;
  out->sm_count = sms;
  out->max_resident_threads = sms * per_sm;
  std::snprintf(out->name, sizeof out->name, "%s", props.name);
  return 0;
}
