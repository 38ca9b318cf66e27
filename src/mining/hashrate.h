// Hashrate arithmetic: one hash is one nonce (one whole chain).
#pragma once

#include <chrono>
#include <cstdint>

namespace miner {

// A hashrate line follows the first wave that ends at least this many whole seconds after the last.
inline constexpr std::chrono::seconds kHashrateReportPeriod{10};

// hashes / seconds (seconds at least 1e-6), rounded half away from zero, saturated to
// 0..UINT64_MAX (NaN gives 0).
std::uint64_t hashrate_per_second(std::uint64_t hashes, double seconds);

}  // namespace miner
