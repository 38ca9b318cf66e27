#include "mining/kernel_variants.h"

#include "gpu/gpu_grind.h"

namespace miner {

KernelVariants::KernelVariants(const RunConfig& config) {
  if (!config.kernel || *config.kernel == RunConfig::kEveryKernel) {
    for (int k = 1; k < GpuGrindDevice::kernel_count(); ++k) add(k);
  } else {
    add(config.kernel.value_or(GPU_KERNEL_DEFAULT));
  }
}

void KernelVariants::add(int kernel) {
  names_.push_back(std::make_unique<std::string>(GpuGrindDevice::kernel_name(kernel)));
  devices_.push_back(std::make_unique<GpuGrindDevice>(kernel));
  variants_.push_back({*names_.back(), *devices_.back()});
}

}  // namespace miner
