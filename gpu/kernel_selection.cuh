// The kernel choice of gpu_select_kernel, shared by the CUDA module's launchers (grind.cu and
// grind_counted.cu): every entry launches the variant selected there.
#pragma once

#include <cuda_runtime.h>

namespace miner::gpu {

// The concrete kernel (GPU_KERNEL_PLAIN, GPU_KERNEL_IMAD or GPU_KERNEL_IMAD7) the next wave runs. Number 0 asks the
// device once which variant is its default. Only the launching thread calls it.
cudaError_t selected_wave_kernel(int* kernel);

}  // namespace miner::gpu
