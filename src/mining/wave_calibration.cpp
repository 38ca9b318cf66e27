#include "mining/wave_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "core/pow.h"

namespace miner {
namespace {

constexpr std::uint32_t kDefaultBlock = 128;
constexpr unsigned kMaxWarmUpWaves = 64;
constexpr std::uint32_t kMaxWarmUpIters = 1u << 16;
constexpr double kFullHashes = static_cast<double>(POW_ITERS) + 1.0;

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

// A rate as a grouped whole number; anything not finite or below 0 shows as 0.
std::string rate_text(double rate) {
  const double shown = std::isfinite(rate) ? std::clamp(rate, 0.0, 1e18) : 0.0;
  return grouped(static_cast<std::uint64_t>(std::llround(shown)));
}

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Calibration waves: counted waves with the mode's limits, a fixed input, a zero target (no hash
// is below it) and fresh nonces for each; each one's launch and return told to the watch.
class Sweep {
 public:
  Sweep(GrindDevice& device, Clock& clock, std::int32_t threads_per_block, const CalibrationHooks& hooks)
      : device_(device), clock_(clock), threads_per_block_(threads_per_block), hooks_(hooks) {
    for (std::size_t i = 0; i < input_.size(); ++i) input_[i] = static_cast<std::uint8_t>(0xa0 + i);
  }

  // The wave's time in seconds, never 0.
  Result<double> time(std::uint32_t wave, std::uint32_t iters) {
    const Hash32 unreachable{};
    const Clock::Instant start = clock_.now();
    if (hooks_.watch != nullptr) hooks_.watch->launched(start);
    const CountedWave result =
        device_.grind_counted(input_, unreachable, next_nonce_, iters, wave, threads_per_block_, hooks_.wave_limits);
    const Clock::Instant end = clock_.now();
    if (hooks_.watch != nullptr) hooks_.watch->returned(end);
    next_nonce_ += wave;
    const std::string what = "a calibration wave of " + std::to_string(wave) + " nonces";
    if (const auto* failed = std::get_if<DeviceFailed>(&result.result))
      return Error(what + " failed (device error " + std::to_string(failed->rc) + ")");
    if (std::holds_alternative<WaveAborted>(result.result)) return Error(what + " was stopped");
    return std::max(seconds(end - start), 1e-9);
  }

 private:
  GrindDevice& device_;
  Clock& clock_;
  std::int32_t threads_per_block_;
  const CalibrationHooks& hooks_;
  Hash32 input_{};
  std::uint64_t next_nonce_ = 0;
};

// The warm-up at `wave` (the largest candidate): doubles the chains from `iters` until a wave
// takes a quarter of the warm-up, so that the fixed cost of a wave is small beside its hashing,
// then repeats that length for the rest of it. Returns the fastest wave's rate in full-length
// chains/s with its whole time counted as hashing: the device hashes at least that fast.
Result<double> warm_up(Sweep& sweep, Clock& clock, std::uint32_t wave, std::uint32_t iters,
                       const CalibrationLimits& limits) {
  const Clock::Instant start = clock.now();
  const double long_enough = seconds(limits.warm_up) / 4;
  auto first = sweep.time(wave, iters);
  if (!first) return first;
  double fastest = *first;
  unsigned waves = 1;
  while (fastest < long_enough && 2 * iters <= kMaxWarmUpIters && waves < kMaxWarmUpWaves &&
         clock.now() - start < limits.warm_up) {
    iters *= 2;
    auto t = sweep.time(wave, iters);
    if (!t) return t;
    fastest = *t;
    ++waves;
  }
  while (clock.now() - start < limits.warm_up && waves < kMaxWarmUpWaves) {
    auto t = sweep.time(wave, iters);
    if (!t) return t;
    fastest = std::min(fastest, *t);
    ++waves;
  }
  return static_cast<double>(wave) * (static_cast<double>(iters) + 1.0) / (fastest * kFullHashes);
}

// The median time of `samples` runs of the mode's host work between two waves; 0 without any.
double host_time(const CalibrationHooks& hooks, Clock& clock, unsigned samples) {
  if (!hooks.between_waves || samples == 0) return 0;
  std::vector<double> times;
  for (unsigned i = 0; i < samples; ++i) {
    const Clock::Instant start = clock.now();
    hooks.between_waves();
    times.push_back(std::max(0.0, seconds(clock.now() - start)));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The fastest wave of a candidate at each of the two chain lengths.
struct Timing {
  double short_time = std::numeric_limits<double>::infinity();
  double long_time = std::numeric_limits<double>::infinity();
};

// Times the candidates `which` (indices into `waves`) at both lengths in `passes` passes, ascending
// and descending in turn, the two lengths in turn too; keeps the fastest of each in `timings`.
Status time_candidates(Sweep& sweep, const std::vector<std::uint32_t>& waves, const std::vector<std::size_t>& which,
                       std::uint32_t short_iters, std::uint32_t long_iters, unsigned passes,
                       std::vector<Timing>& timings) {
  for (unsigned pass = 0; pass < std::max(1u, passes); ++pass) {
    for (std::size_t j = 0; j < which.size(); ++j) {
      const std::size_t i = pass % 2 == 0 ? which[j] : which[which.size() - 1 - j];
      for (const bool long_first : {pass % 2 == 1, pass % 2 == 0}) {
        const std::uint32_t iters = long_first ? long_iters : short_iters;
        auto t = sweep.time(waves[i], iters);
        if (!t) return std::move(t).error();
        double& kept = long_first ? timings[i].long_time : timings[i].short_time;
        kept = std::min(kept, *t);
      }
    }
  }
  return ok_status();
}

// The device time of a full-length wave from two shortened ones: a fixed cost per wave and a cost
// per hash of the chain. Nothing when the cost per hash is not positive (noise made the longer
// chains look no slower), or the wave's rate would be above `max_rate`.
std::optional<double> full_length_time(std::uint32_t wave, std::uint32_t short_iters, const Timing& timing,
                                       std::uint32_t long_iters, double max_rate) {
  const double per_hash = (timing.long_time - timing.short_time) / static_cast<double>(long_iters - short_iters);
  if (!(per_hash > 0) || !std::isfinite(per_hash)) return std::nullopt;
  const double fixed = std::max(0.0, timing.short_time - per_hash * (static_cast<double>(short_iters) + 1.0));
  const double full = fixed + per_hash * kFullHashes;
  if (static_cast<double>(wave) / full > max_rate) return std::nullopt;
  return full;
}

}  // namespace

Result<WaveChoice> calibrate_wave(const Result<DeviceInfo>& info, GrindDevice& device, std::int32_t threads_per_block,
                                  Clock& clock, const CalibrationLimits& limits, const CalibrationHooks& hooks) {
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

  Sweep sweep(device, clock, threads_per_block, hooks);
  const std::uint32_t short_iters = std::max<std::uint32_t>(1, limits.min_iters);
  const std::uint32_t max_iters = std::max(limits.max_iters, 2 * short_iters);
  const unsigned passes = std::max(1u, limits.passes);

  // Set-up a device does on its first launch is no part of any rate.
  if (auto first = sweep.time(waves[0], short_iters); !first) return first.error();
  // The clocks ramp up under load before anything counts, and the warm-up's rate bounds every fit.
  auto warm_rate = warm_up(sweep, clock, waves.back(), short_iters, limits);
  if (!warm_rate) return warm_rate.error();

  // The longer chains: doubled while the sweep's hashing at the warm-up's rate, which the device
  // reaches at least, fits the budget.
  double nonces = 0;
  for (const std::uint32_t wave : waves) nonces += static_cast<double>(wave);
  const double per_hash = 1.0 / (*warm_rate * kFullHashes);  // seconds per hash of one chain, at most
  const auto sweep_time = [&](std::uint32_t long_iters) {
    return passes * nonces * per_hash * (static_cast<double>(short_iters) + static_cast<double>(long_iters) + 2.0);
  };
  std::uint32_t long_iters = 2 * short_iters;
  while (long_iters <= max_iters / 2 && sweep_time(2 * long_iters) <= seconds(limits.budget)) long_iters *= 2;

  const double host = host_time(hooks, clock, limits.host_samples);

  WaveChoice choice{info->sm_count,        0, block, 0, long_iters, 0, {}, short_iters, host, *warm_rate,
                    CalibrationMethod::Fit};
  std::vector<std::size_t> all(waves.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<Timing> timings(waves.size());
  // The device hashes at least as fast as the warm-up found, or as any longer wave of the sweep
  // with its whole time counted as hashing, if that is faster.
  double device_rate = *warm_rate;
  const auto seen_rate = [&] {
    for (std::size_t i = 0; i < waves.size(); ++i)
      device_rate = std::max(device_rate, static_cast<double>(waves[i]) * (static_cast<double>(long_iters) + 1.0) /
                                              (timings[i].long_time * kFullHashes));
    return device_rate * (1.0 + limits.warm_up_slack);
  };
  if (auto timed = time_candidates(sweep, waves, all, short_iters, long_iters, passes, timings); !timed)
    return timed.error();
  std::vector<std::optional<double>> full(waves.size());  // device time of a full-length wave
  std::vector<std::size_t> rejected;
  double max_rate = seen_rate();
  for (const std::size_t i : all) {
    full[i] = full_length_time(waves[i], short_iters, timings[i], long_iters, max_rate);
    if (!full[i]) rejected.push_back(i);
  }
  if (!rejected.empty()) {
    choice.method = CalibrationMethod::Refit;
    if (auto timed = time_candidates(sweep, waves, rejected, short_iters, long_iters, passes, timings); !timed)
      return timed.error();
    bool again = false;
    max_rate = seen_rate();
    for (const std::size_t i : rejected) {
      full[i] = full_length_time(waves[i], short_iters, timings[i], long_iters, max_rate);
      again = again || !full[i];
    }
    if (again) {
      // One wave per candidate with chains as long as the fallback's budget allows at the rate seen,
      // its whole time scaled to full length.
      choice.method = CalibrationMethod::LongChain;
      const double share = std::min(1.0, seconds(limits.fallback_budget) * device_rate / nonces);
      const double iters = std::clamp(std::floor(share * kFullHashes) - 1.0, static_cast<double>(long_iters),
                                      static_cast<double>(POW_ITERS));
      choice.iters = static_cast<std::uint32_t>(iters);
      for (const std::size_t i : all) {
        auto t = sweep.time(waves[i], choice.iters);
        if (!t) return t.error();
        full[i] = *t / (iters + 1.0) * kFullHashes;
      }
    }
  }

  for (const std::size_t i : all) choice.curve.push_back(static_cast<double>(waves[i]) / (*full[i] + host));
  const double best = *std::max_element(choice.curve.begin(), choice.curve.end());
  std::size_t chosen = 0;
  while (choice.curve[chosen] < (1.0 - limits.tolerance) * best) ++chosen;
  choice.blocks_per_sm = static_cast<unsigned>(chosen + 1);
  choice.wave = waves[chosen];
  choice.chains_per_second = choice.curve[chosen];
  return choice;
}

std::string wave_choice_line(const WaveChoice& choice) {
  return "wave auto: " + std::to_string(choice.sm_count) + " SMs x " + std::to_string(choice.blocks_per_sm) +
         " blocks x " + std::to_string(choice.threads_per_block) + " threads = " + std::to_string(choice.wave) +
         ", calibrated " + rate_text(choice.chains_per_second) + " chains/s";
}

std::string wave_curve_line(const WaveChoice& choice) {
  std::string line = "wave auto curve:";
  for (std::size_t i = 0; i < choice.curve.size(); ++i)
    line += " k=" + std::to_string(i + 1) + " " + rate_text(choice.curve[i]);
  char host[32];
  std::snprintf(host, sizeof host, "%.3f", std::isfinite(choice.host_seconds) ? choice.host_seconds : 0.0);
  line += " chains/s; host " + std::string(host) + "s per wave; ";
  const std::string lengths =
      "chains of " + std::to_string(choice.short_iters) + " and " + std::to_string(choice.iters) + " re-hashes";
  switch (choice.method) {
    case CalibrationMethod::Fit:
      line += "fit on " + lengths;
      break;
    case CalibrationMethod::Refit:
      line += "fit on " + lengths + ", rejected fits timed again";
      break;
    case CalibrationMethod::LongChain:
      line += "fits rejected twice: one wave of " + std::to_string(choice.iters) + " re-hashes per candidate";
      break;
  }
  line += "; warm-up " + rate_text(choice.warm_up_rate) + " chains/s";
  return line;
}

}  // namespace miner
