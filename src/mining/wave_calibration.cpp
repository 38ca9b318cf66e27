#include "mining/wave_calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "core/pow.h"

namespace miner {
namespace {

constexpr std::uint32_t kDefaultBlock = 128;

// "6,950": decimal digits in groups of three.
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Calibration waves: a fixed input, a zero target (no hash is below it) and fresh nonces for each.
class Sweep {
 public:
  Sweep(GrindDevice& device, Clock& clock, std::int32_t threads_per_block)
      : device_(device), clock_(clock), threads_per_block_(threads_per_block) {
    for (std::size_t i = 0; i < input_.size(); ++i) input_[i] = static_cast<std::uint8_t>(0xa0 + i);
  }

  // The wave's time in seconds, never 0.
  Result<double> time(std::uint32_t wave, std::uint32_t iters) {
    const Hash32 unreachable{};
    const Clock::Instant start = clock_.now();
    const WaveResult result = device_.grind(input_, unreachable, next_nonce_, iters, wave, threads_per_block_);
    const Clock::Duration elapsed = clock_.now() - start;
    next_nonce_ += wave;
    if (const auto* failed = std::get_if<DeviceFailed>(&result))
      return Error("a calibration wave of " + std::to_string(wave) + " nonces failed (device error " +
                   std::to_string(failed->rc) + ")");
    return std::max(seconds(elapsed), 1e-9);
  }

  // The fastest of `repeats` waves (at least one).
  Result<double> fastest(std::uint32_t wave, std::uint32_t iters, unsigned repeats) {
    double best = std::numeric_limits<double>::infinity();
    for (unsigned r = 0; r < std::max(1u, repeats); ++r) {
      auto t = time(wave, iters);
      if (!t) return t;
      best = std::min(best, *t);
    }
    return best;
  }

 private:
  GrindDevice& device_;
  Clock& clock_;
  std::int32_t threads_per_block_;
  Hash32 input_{};
  std::uint64_t next_nonce_ = 0;
};

// The time of a full-length wave from two shortened ones: a fixed cost per wave and a cost per
// hash of the chain. Noise that makes the longer chains look no slower leaves the fixed cost out.
double full_length_time(std::uint32_t short_iters, double short_time, std::uint32_t long_iters, double long_time) {
  const double per_hash = (long_time - short_time) / static_cast<double>(long_iters - short_iters);
  const double full_hashes = static_cast<double>(POW_ITERS) + 1.0;
  if (!(per_hash > 0)) return long_time / (static_cast<double>(long_iters) + 1.0) * full_hashes;
  const double fixed = std::max(0.0, short_time - per_hash * (static_cast<double>(short_iters) + 1.0));
  return fixed + per_hash * full_hashes;
}

}  // namespace

Result<WaveChoice> calibrate_wave(const Result<DeviceInfo>& info, GrindDevice& device, std::int32_t threads_per_block,
                                  Clock& clock, const CalibrationLimits& limits) {
  if (!info) return info.error();
  if (info->sm_count == 0) return Error("the device reports no SMs");
  const std::uint32_t block = threads_per_block < 1 ? kDefaultBlock : static_cast<std::uint32_t>(threads_per_block);
  std::vector<std::uint32_t> waves;  // waves[k - 1]: k blocks on every SM
  for (std::uint64_t k = 1; k <= limits.max_blocks_per_sm; ++k) {
    const std::uint64_t wave = std::uint64_t{info->sm_count} * k * block;
    if (wave > std::numeric_limits<std::uint32_t>::max()) break;
    waves.push_back(static_cast<std::uint32_t>(wave));
  }
  if (waves.empty())
    return Error("one block of " + std::to_string(block) + " threads on each of " + std::to_string(info->sm_count) +
                 " SMs is more than a wave can hold");

  Sweep sweep(device, clock, threads_per_block);
  const std::uint32_t short_iters = std::max<std::uint32_t>(1, limits.min_iters);
  const std::uint32_t max_iters = std::max(limits.max_iters, 2 * short_iters);

  // Set-up a device does on its first launch is no part of any rate.
  if (auto warm = sweep.time(waves[0], short_iters); !warm) return warm.error();

  // Sizes the chains on one block per SM: doubles them while the sweep's hashing, estimated as if
  // every further block per SM cost as much again, fits the budget.
  auto short_one = sweep.time(waves[0], short_iters);
  if (!short_one) return short_one.error();
  std::uint32_t long_iters = 2 * short_iters;
  auto long_one = sweep.time(waves[0], long_iters);
  if (!long_one) return long_one.error();
  double block_sum = 0;
  for (std::size_t k = 1; k <= waves.size(); ++k) block_sum += static_cast<double>(k);
  const double budget = seconds(limits.budget);
  while (long_iters <= max_iters / 2) {
    const double per_iter = std::max(0.0, (*long_one - *short_one) / static_cast<double>(long_iters - short_iters));
    const double next = 2.0 * long_iters;
    if (std::max(1u, limits.repeats) * block_sum * per_iter * (short_iters + next) > budget) break;
    long_iters *= 2;
    long_one = sweep.time(waves[0], long_iters);
    if (!long_one) return long_one.error();
  }

  std::vector<double> rates;  // full-length chains per second, rates[k - 1]
  for (const std::uint32_t wave : waves) {
    auto short_time = sweep.fastest(wave, short_iters, limits.repeats);
    if (!short_time) return short_time.error();
    auto long_time = sweep.fastest(wave, long_iters, limits.repeats);
    if (!long_time) return long_time.error();
    rates.push_back(static_cast<double>(wave) / full_length_time(short_iters, *short_time, long_iters, *long_time));
  }

  const double best = *std::max_element(rates.begin(), rates.end());
  std::size_t chosen = 0;
  while (rates[chosen] < (1.0 - limits.tolerance) * best) ++chosen;
  return WaveChoice{info->sm_count, static_cast<unsigned>(chosen + 1), block, waves[chosen], long_iters, rates[chosen]};
}

std::string wave_choice_line(const WaveChoice& choice) {
  const double rate = std::isfinite(choice.chains_per_second) ? std::clamp(choice.chains_per_second, 0.0, 1e18) : 0.0;
  return "wave auto: " + std::to_string(choice.sm_count) + " SMs x " + std::to_string(choice.blocks_per_sm) +
         " blocks x " + std::to_string(choice.threads_per_block) + " threads = " + std::to_string(choice.wave) +
         ", calibrated " + grouped(static_cast<std::uint64_t>(std::llround(rate))) + " chains/s";
}

}  // namespace miner
