/*
 * Builds one device per kernel to be tested and keeps names, devices, variants and numbers in
 * parallel vectors, where one index means the same kernel.
 */
#include "mining/kernel_variants.h"

#include "gpu/gpu_grind.h"

namespace miner {

KernelVariants::KernelVariants(const RunConfig& config) {
  if (!config.kernel || *config.kernel == RunConfig::kEveryKernel) {
    // Starts at 1: number 0 isn't listed when every kernel is asked for.
    for (int k = 1; k < GpuGrindDevice::kernel_count(); ++k) add(k);
  } else {
    add(config.kernel.value_or(GPU_KERNEL_DEFAULT));
  }
}

void KernelVariants::add(int kernel) {
  // Name and device sit on the heap, so their addresses stay valid when the vectors grow.
  names_.push_back(std::make_unique<std::string>(GpuGrindDevice::kernel_name(kernel)));
  devices_.push_back(std::make_unique<GpuGrindDevice>(kernel));
  variants_.push_back({*names_.back(), *devices_.back()});
  numbers_.push_back(kernel);
}

std::vector<BenchKernel> KernelVariants::bench_kernels(std::optional<unsigned> cc_major) const {
  std::vector<BenchKernel> kernels;
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    const int number = GpuGrindDevice::resolved_kernel(numbers_[i], cc_major).value_or(numbers_[i]);
    kernels.push_back({GpuGrindDevice::kernel_name(number), number, *devices_[i]});
  }
  return kernels;
}

}  // namespace miner
