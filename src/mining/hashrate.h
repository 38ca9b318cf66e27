// Hashrate arithmetic: one hash is one nonce (one whole chain).
#pragma once

#include <cstdint>

namespace miner {

inline constexpr double kHashrateReportSeconds = 10.0;

// hashes / seconds (seconds at least 1e-6), rounded half away from zero, saturated to
// 0..UINT64_MAX (NaN gives 0).
std::uint64_t hashrate_per_second(std::uint64_t hashes, double seconds);

}  // namespace miner
