#include "mining/gpu_device.h"

#include "gpu/gpu_grind.h"

namespace miner {

int GpuGrindDevice::grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                          std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                          std::uint64_t& out_nonce, Hash32& out_hash) {
  return gpu_grind(mining_input.data(), target.data(), start_nonce, iters, count, threads_per_block, &out_nonce,
                   out_hash.data());
}

}  // namespace miner
