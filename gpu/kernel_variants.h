// The kernel variants both devices carry, by the numbers of gpu_select_kernel (gpu_grind.h), and
// what number 0 stands for on a card.
#pragma once

#include "gpu/gpu_grind.h"

namespace miner::gpu {

inline constexpr const char* kKernelNames[] = {"default", "plain", "imad", "imad7"};
inline constexpr int kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];

static_assert(kKernelCount == GPU_KERNEL_IMAD7 + 1, "a name for every kernel number");

constexpr bool kernel_known(int kernel) { return kernel >= 0 && kernel < kKernelCount; }

// The variant number 0 runs on a card of compute capability `major`.x: the IMAD-balanced one on
// 8.x, whose integer ALU bounds the plain compression while the FMA pipe idles; the plain one on
// every other card, 12.x (sm_120) among them, where whether IMAD has lanes of its own beside the
// integer ALU's is not known.
constexpr int card_default_kernel(int major) { return major == 8 ? GPU_KERNEL_IMAD : GPU_KERNEL_PLAIN; }

}  // namespace miner::gpu
