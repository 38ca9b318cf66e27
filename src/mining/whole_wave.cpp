/*
 * Wraps a plain wave result as a counted one: a device failure counts 0, any other outcome the
 * full `count`.
 */
#include "mining/ports.h"

namespace miner {

CountedWave whole_wave(const WaveResult& wave, std::uint32_t count) {
  if (const auto* found = std::get_if<NonceFound>(&wave)) return {*found, count, {}, 0};
  if (const auto* failed = std::get_if<DeviceFailed>(&wave)) return {*failed, 0, {}, 0};
  return {NothingFound{}, count, {}, 0};
}

}  // namespace miner
