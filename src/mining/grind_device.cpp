/*
 * Gives devices whose waves can't be cut short the counted form of grind: the limits go unused, a
 * wave that ends normally counts whole, found nonce or not, and a failed one counts zero.
 */
#include "mining/ports.h"

namespace miner {

CountedWave GrindDevice::grind_counted(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                                       std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                                       const WaveLimits&) {
  const WaveResult wave = grind(mining_input, target, start_nonce, iters, count, threads_per_block);
  if (const auto* found = std::get_if<NonceFound>(&wave)) return {*found, count};
  if (const auto* failed = std::get_if<DeviceFailed>(&wave)) return {*failed, 0};
  return {NothingFound{}, count};
}

}  // namespace miner
