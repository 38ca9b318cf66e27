/*
 * Turns a hash count and a duration into a whole rate that fits 64 bits.
 */
#include "mining/hashrate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace miner {

std::uint64_t hashrate_per_second(std::uint64_t hashes, double seconds) {
  const double rate = std::round(static_cast<double>(hashes) / std::max(seconds, 0.000001));
  if (std::isnan(rate) || rate <= 0.0) return 0;
  // The bound is 2^64; casting a double that large would be undefined.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace miner
