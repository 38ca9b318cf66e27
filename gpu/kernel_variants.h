// The kernel variants both devices carry, by the numbers of gpu_select_kernel (gpu_grind.h).
#pragma once

#include "gpu/gpu_grind.h"

namespace miner::gpu {

inline constexpr const char* kKernelNames[] = {"default", "plain", "imad"};
inline constexpr int kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];

static_assert(kKernelCount == GPU_KERNEL_IMAD + 1, "a name for every kernel number");

constexpr bool kernel_known(int kernel) { return kernel >= 0 && kernel < kKernelCount; }

}  // namespace miner::gpu
