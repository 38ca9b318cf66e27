// The device bench: how fast each candidate wave grinds full-length chains on this card, for each
// kernel variant of the build, against a target no hash can meet.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mining/ports.h"
#include "mining/self_test.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/error.h"

namespace miner {

// The waves a bench tries, ascending and without repeats: sm_count x k x T for k = 1..4, T the
// block size (`threads_per_block` below 1 means 128), those that fit 32 bits, and `default_wave`.
std::vector<std::uint32_t> bench_waves(const DeviceInfo& info, std::int32_t threads_per_block,
                                       std::uint32_t default_wave);

// Grinds each wave of bench_waves on each variant for as many whole waves as fit in `seconds`
// (at least one) and prints, on standard output, a line naming the device, one line per run
// ("<prefix> wave=W kernel=NAME chains/s=X.X wave_time=X.XXXs waves=N") and the best run
// ("<prefix> best wave=W kernel=NAME chains/s=X.X"). Returns 0, or 1 after a line
// "<prefix> FAILED: ..." when the device could not be queried or a wave failed.
int run_bench(const Result<DeviceInfo>& info, std::span<const KernelVariant> variants, std::int32_t threads_per_block,
              std::uint32_t default_wave, std::uint32_t seconds, std::string_view prefix, Clock& clock,
              Console& console);

}  // namespace miner
