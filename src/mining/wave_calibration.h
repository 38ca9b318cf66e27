// The wave of `--wave auto`: the same number of blocks on every SM, as many as a short sweep over
// the device finds worth it. The sweep grinds shortened chains against a target no hash can meet;
// nothing it finds is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "mining/ports.h"
#include "util/clock.h"
#include "util/error.h"

namespace miner {

// Bounds of one calibration sweep.
struct CalibrationLimits {
  unsigned max_blocks_per_sm = 8;
  // Re-hashes per calibration chain: the largest power of two up to max_iters whose sweep is
  // estimated to fit `budget` of device time, and never below min_iters.
  std::uint32_t max_iters = 4096;
  std::uint32_t min_iters = 32;
  Clock::Duration budget = std::chrono::milliseconds(400);
  // Waves timed per candidate; the fastest counts.
  unsigned repeats = 2;
  // A candidate within this fraction of the best rate is as good as the best.
  double tolerance = 0.02;
};

struct WaveChoice {
  unsigned sm_count = 0;
  unsigned blocks_per_sm = 0;
  std::uint32_t threads_per_block = 0;  // the launch's block size (a value below 1 means 128)
  std::uint32_t wave = 0;               // sm_count x blocks_per_sm x threads_per_block
  std::uint32_t iters = 0;              // re-hashes per calibration chain
  double chains_per_second = 0;         // the chosen wave's rate in full-length chains
};

// Times waves of sm_count x k x T nonces for k = 1..max_blocks_per_sm (those that fit 32 bits),
// T the block size of `threads_per_block`, after one untimed wave that absorbs the device's
// first-launch set-up and one that sizes the chains, and picks the smallest k whose rate is
// within `tolerance` of the best. Fails when the device could not be queried, reports no SMs,
// has no candidate wave that fits 32 bits, or a wave fails.
Result<WaveChoice> calibrate_wave(const Result<DeviceInfo>& info, GrindDevice& device, std::int32_t threads_per_block,
                                  Clock& clock, const CalibrationLimits& limits = {});

// "wave auto: 30 SMs x 2 blocks x 128 threads = 7680, calibrated 6,950 chains/s".
std::string wave_choice_line(const WaveChoice& choice);

}  // namespace miner
