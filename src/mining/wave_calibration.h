// The wave of `--wave auto`: the same number of blocks on every SM, as many as a short sweep over
// the device finds worth it. The sweep grinds shortened chains against a target no hash can meet;
// nothing it finds is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mining/ports.h"
#include "mining/watchdog.h"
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
  // Passes over the candidates, ascending and descending k in turn, each timing every candidate
  // once at each chain length; the fastest of each candidate's waves counts.
  unsigned passes = 3;
  // A candidate within this fraction of the best rate is as good as the best.
  double tolerance = 0.02;
  // Waves at the largest k before anything is timed for the pick (at most 64): the card's clocks
  // ramp up, and the waves, with chains long enough that a wave's fixed cost is small beside its
  // hashing, measure the device's rate.
  Clock::Duration warm_up = std::chrono::milliseconds(150);
  // A fit whose rate is above the warm-up's (or a faster longer wave's of the sweep, whole time
  // counted as hashing) by more than this fraction is noise.
  double warm_up_slack = 0.5;
  // Device time for the fallback's one long-chain wave per candidate, when fits are rejected
  // twice: full-length chains when they fit at the rate the bound is taken from, else chains as
  // long as fit.
  Clock::Duration fallback_budget = std::chrono::seconds(2);
  // Runs of the mode's host work between waves, timed; the median counts.
  unsigned host_samples = 3;
};

// What the calibration times besides the device, and who is told of its waves.
struct CalibrationHooks {
  // The limits the mode's waves run with (abortable, results kept): the calibration's waves are
  // counted waves with these limits, as the mode's grind loop launches them.
  WaveLimits wave_limits;
  // The work the mode does on the grinding thread between two waves; its measured time is added
  // to each candidate's wave time. Empty: none.
  std::function<void()> between_waves;
  // Told of every calibration wave's launch and return, for a watchdog; none when null.
  WaveWatch* watch = nullptr;
};

// How the chosen rates were measured.
enum class CalibrationMethod {
  Fit,        // a fixed cost and a cost per hash from two chain lengths, per candidate
  Refit,      // the same, after the candidates whose fit was rejected were timed again
  LongChain,  // fits rejected twice: one wave per candidate at `iters`, its whole time per hash
};

struct WaveChoice {
  unsigned sm_count = 0;
  unsigned blocks_per_sm = 0;
  std::uint32_t threads_per_block = 0;  // the launch's block size (a value below 1 means 128)
  std::uint32_t wave = 0;               // sm_count x blocks_per_sm x threads_per_block
  std::uint32_t iters = 0;              // re-hashes per calibration chain (the longer length of a fit)
  double chains_per_second = 0;         // the chosen wave's rate in full-length chains
  std::vector<double> curve;            // every candidate's rate, curve[k - 1], host time included
  std::uint32_t short_iters = 0;        // the shorter length of a fit
  double host_seconds = 0;              // the host time per wave added to each candidate
  double warm_up_rate = 0;              // the warm-up's rate in full-length chains/s
  CalibrationMethod method = CalibrationMethod::Fit;
};

// Times waves of sm_count x k x T nonces for k = 1..max_blocks_per_sm (those that fit 32 bits),
// T the block size of `threads_per_block`, after one untimed wave that absorbs the device's
// first-launch set-up and the warm-up at the largest k, and picks the smallest k whose rate, with
// the host time per wave, is within `tolerance` of the best. A fit is rejected when its cost per
// hash is not positive or its rate is above the warm-up's (or a faster longer sweep wave's) by
// more than `warm_up_slack`; rejected candidates are timed again once, and when a fit is rejected
// again every candidate is timed on one long-chain wave instead. Fails when the device could not
// be queried, reports no SMs, has no candidate wave that fits 32 bits, or a wave fails or stops.
Result<WaveChoice> calibrate_wave(const Result<DeviceInfo>& info, GrindDevice& device, std::int32_t threads_per_block,
                                  Clock& clock, const CalibrationLimits& limits = {},
                                  const CalibrationHooks& hooks = {});

// "wave auto: 30 SMs x 2 blocks x 128 threads = 7680, calibrated 6,950 chains/s".
std::string wave_choice_line(const WaveChoice& choice);

// "wave auto curve: k=1 3,480 k=2 6,950 ... k=8 7,010 chains/s; host 0.000s per wave; fit on
// chains of 32 and 4096 re-hashes; warm-up 6,990 chains/s".
std::string wave_curve_line(const WaveChoice& choice);

}  // namespace miner
