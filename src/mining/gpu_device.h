// The grind device of the build: the CUDA module on a rig, the host stand-in elsewhere.
#pragma once

#include "mining/ports.h"
#include "util/error.h"

namespace miner {

class GpuGrindDevice final : public GrindDevice {
 public:
  WaveResult grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce, std::uint32_t iters,
                   std::uint32_t count, std::int32_t threads_per_block) override;

  // The current device, or an error with the device's return code.
  static Result<DeviceInfo> device_info();
};

}  // namespace miner
