/*
 * Times counted waves of each kernel at several wave sizes and reports which combination grinds
 * the most chains per second. run_bench first calibrates each kernel; the resulting curve supplies
 * the estimates from which it sets each kernel's chain length and the number of rounds. Results
 * collect in one vector of Pair, ordered by kernel and then by ascending wave, which later steps
 * index by arithmetic. Calibration, warm-up and rounds all draw on one deadline set at the start.
 */
#include "mining/bench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "core/pow.h"
#include "mining/wave_calibration.h"

namespace miner {
namespace {

constexpr unsigned kBlocksPerSm = 8;  // as --wave auto's candidates
constexpr std::uint32_t kDefaultBlock = 128;
constexpr std::uint32_t kMinIters = 32;
// A chain of n re-hashes counts as n + 1 hashes, the starting hash included; rates are scaled by
// this total.
constexpr double kFullHashes = static_cast<double>(POW_ITERS) + 1.0;
// The share of the time the calibrations get, and the share of the rest the rounds are sized to.
constexpr double kCalibrationShare = 0.25;
constexpr double kRoundsShare = 0.9;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  return text;
}

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

Clock::Duration duration(double secs) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, secs)));
}

// Takes its values by copy because it sorts them. An even count averages the middle two, so 1, 2,
// 4, 9 gives 3; an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One (kernel, wave) of the rounds: its times and rates so far.
struct Pair {
  std::size_t kernel = 0;
  std::uint32_t wave = 0;
  std::optional<double> estimate;  // device seconds of a full-length wave, from the calibration
  std::vector<double> times;       // seconds per wave, at the bench's chain length
  std::vector<double> rates;       // full-length chains/s
  bool auto_pick = false;

  double median_rate() const { return median(rates); }
  // Like max_rate, needs at least one rate, since it dereferences the iterator found; the first
  // round of run_bench provides it.
  double min_rate() const { return *std::min_element(rates.begin(), rates.end()); }
  double max_rate() const { return *std::max_element(rates.begin(), rates.end()); }
};

// The calibration of a bench, sized to its share of the bench's time.
CalibrationLimits calibration_limits(std::uint32_t seconds, std::size_t kernels) {
  // For 60 s and 2 kernels the share is 0.25 * 60 / 2 = 7.5 s, so the budget is at most 2.25 s.
  // The defaults of CalibrationLimits stay as upper bounds, however long the bench.
  const double share = kCalibrationShare * seconds / static_cast<double>(std::max<std::size_t>(1, kernels));
  CalibrationLimits limits;
  limits.budget = std::min(limits.budget, duration(0.3 * share));
  limits.warm_up = std::min(limits.warm_up, duration(0.2 * share));
  limits.fallback_budget = std::min(limits.fallback_budget, duration(0.2 * share));
  return limits;
}

// A full-length wave's time from the calibration's curve: a wave whose busiest SM runs B blocks
// takes as long as the balanced wave of B blocks per SM (beyond the curve, in proportion).
std::optional<double> estimate(const WaveChoice& choice, std::uint32_t wave) {
  if (choice.curve.empty() || choice.sm_count == 0) return std::nullopt;
  // Both divisions round up, as a partly filled block still occupies an SM. With 10 SMs and 128
  // threads per block, wave 16384 is 128 blocks, so the busiest SM runs 13. A curve of 8 points
  // gives k = 8, and the 10240-chain wave's time is stretched by 13 / 8.
  const std::uint64_t blocks = (std::uint64_t{wave} + choice.threads_per_block - 1) / choice.threads_per_block;
  const std::uint64_t busiest = std::max<std::uint64_t>(1, (blocks + choice.sm_count - 1) / choice.sm_count);
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(busiest, choice.curve.size()));
  const double balanced = static_cast<double>(choice.sm_count) * static_cast<double>(k) * choice.threads_per_block;
  const double time = balanced / choice.curve[k - 1];
  if (!std::isfinite(time) || time <= 0) return std::nullopt;
  return time * static_cast<double>(busiest) / static_cast<double>(k);
}

std::string reading_text(const ClockReading& r) {
  return " sm_clock=" + (r.sm_clock_mhz ? std::to_string(*r.sm_clock_mhz) + "MHz" : std::string("?")) +
         " temp=" + (r.celsius ? std::to_string(*r.celsius) + "C" : std::string("?"));
}

}  // namespace

std::vector<std::uint32_t> bench_waves(const DeviceInfo& info, std::int32_t threads_per_block,
                                       std::uint32_t default_wave) {
  const std::uint64_t block = threads_per_block < 1 ? kDefaultBlock : static_cast<std::uint64_t>(threads_per_block);
  std::vector<std::uint32_t> waves;
  for (std::uint64_t k = 1; k <= kBlocksPerSm; ++k) {
    // Computed in 64 bits so that a product too big for 32 is dropped by the check, not wrapped.
    // An SM count of 0 gives no balanced wave, leaving just default_wave.
    const std::uint64_t wave = std::uint64_t{info.sm_count} * k * block;
    if (wave > 0 && wave <= std::numeric_limits<std::uint32_t>::max())
      waves.push_back(static_cast<std::uint32_t>(wave));
  }
  if (default_wave > 0) waves.push_back(default_wave);
  // unique drops only neighbouring repeats, so the sort must come first; run_bench also relies on
  // the ascending order to find the largest wave last.
  std::sort(waves.begin(), waves.end());
  waves.erase(std::unique(waves.begin(), waves.end()), waves.end());
  return waves;
}

int run_bench(const Result<DeviceInfo>& info, std::span<const BenchKernel> kernels, const BenchSettings& settings,
              CommandRunner& commands, Clock& clock, Console& console) {
  const std::string& lead = settings.prefix;
  const Clock::Instant start = clock.now();
  const Clock::Instant deadline = saturating_add(start, saturating_seconds(settings.seconds));
  if (!info) {
    console.out(lead + " FAILED: " + info.error().one_line());
    return 1;
  }
  const std::int32_t tpb = settings.threads_per_block;
  console.out(lead + " device=\"" + info->name + "\" sms=" + std::to_string(info->sm_count) +
              " resident_threads=" + std::to_string(info->max_resident_threads) + " tpb=" + std::to_string(tpb) +
              " iters=" + std::to_string(POW_ITERS) + " seconds_per_run=" + std::to_string(settings.seconds) +
              " compute_capability=" + (settings.compute_capability ? settings.compute_capability->text() : "?") +
              " card_default=" + settings.card_default.value_or("?"));
  const std::vector<std::uint32_t> waves = bench_waves(*info, tpb, settings.default_wave);
  if (kernels.empty() || waves.empty()) {
    console.out(lead + " FAILED: no wave to bench");
    return 1;
  }

  // What --wave auto picks with each kernel, and its estimates of every wave's time.
  std::vector<Pair> pairs;
  const std::uint64_t block = tpb < 1 ? kDefaultBlock : static_cast<std::uint64_t>(tpb);
  // Calibration is tried only when a wave of one block per SM exists and fits 32 bits. Otherwise
  // the pairs get no estimate, and min_rounds rounds of full-length chains are planned.
  const bool balanced = info->sm_count > 0 && info->sm_count * block <= std::numeric_limits<std::uint32_t>::max();
  const CalibrationLimits limits = calibration_limits(settings.seconds, kernels.size());
  for (std::size_t j = 0; j < kernels.size(); ++j) {
    std::optional<WaveChoice> choice;
    if (balanced) {
      auto calibrated = calibrate_wave(info, kernels[j].device, tpb, clock, limits);
      if (!calibrated) {
        console.out(lead + " FAILED: kernel=" + kernels[j].name + ": wave auto: " + calibrated.error().one_line());
        return 1;
      }
      console.out(lead + " kernel=" + kernels[j].name + " " + wave_choice_line(*calibrated));
      console.out(lead + " kernel=" + kernels[j].name + " " + wave_curve_line(*calibrated));
      choice = std::move(calibrated).value();
    }
    // Waves are the inner loop, which fixes the layout the later indexing relies on: kernel j's
    // pairs start at j * per_kernel.
    for (const std::uint32_t wave : waves) {
      Pair pair;
      pair.kernel = j;
      pair.wave = wave;
      if (choice) {
        pair.estimate = estimate(*choice, wave);
        pair.auto_pick = wave == choice->wave;
      }
      pairs.push_back(std::move(pair));
    }
  }

  // The chain lengths: each kernel gets the same share of what is left of the time, full-length
  // chains when its rounds fit it, else chains shortened to fit (so that the fixed cost of a wave
  // weighs the same beside the hashing of every kernel's waves).
  bool estimated = true;
  std::vector<double> kernel_time(kernels.size(), 0.0);  // its rounds of full-length waves
  double round_time = 0;
  const unsigned min_rounds = std::max(1u, settings.min_rounds);
  for (const Pair& p : pairs) {
    // One pair without an estimate turns off both the shortening and the extra rounds, since the
    // sums would then be too low.
    estimated = estimated && p.estimate.has_value();
    kernel_time[p.kernel] += min_rounds * p.estimate.value_or(0);
    round_time += p.estimate.value_or(0);
  }
  const std::size_t per_kernel = waves.size();
  const double warm_time = pairs[per_kernel - 1].estimate.value_or(0);  // the discarded wave's
  // The discarded wave runs on the first kernel at that kernel's chain length, so its cost is
  // charged there.
  kernel_time[0] += warm_time;
  unsigned rounds = min_rounds;
  std::vector<std::uint32_t> iters(kernels.size(), POW_ITERS);
  const double left = std::max(0.0, seconds(deadline - clock.now()));
  const double share = kRoundsShare * left / static_cast<double>(kernels.size());
  std::string shortened;
  double full_time = 0;
  for (std::size_t j = 0; estimated && j < kernels.size(); ++j) {
    full_time += kernel_time[j];
    if (kernel_time[j] <= share) continue;
    // Wave time is taken as proportional to the hashes per chain. With 100 s needed and a share of
    // 25 s, a quarter of 1,000,001 rounds down to 250,000 hashes, so 249,999 re-hashes. With no
    // time left the clamp still gives kMinIters.
    iters[j] = static_cast<std::uint32_t>(std::clamp(std::floor(share / kernel_time[j] * kFullHashes) - 1.0,
                                                     double{kMinIters}, static_cast<double>(POW_ITERS)));
    shortened += (shortened.empty() ? "" : ", ") + kernels[j].name + " " + std::to_string(iters[j]);
  }
  if (!shortened.empty()) {
    const double needed = std::ceil((seconds(clock.now() - start) + full_time) / kRoundsShare);
    console.out(lead + " chains shortened to fit the " + std::to_string(settings.seconds) + " s given (" +
                std::to_string(min_rounds) + " rounds of full-length waves would take about " + fixed(full_time, 0) +
                " s): re-hashes " + shortened + "; rates are scaled to full-length chains, so a wave's fixed cost " +
                "weighs 1,000,001 / (re-hashes + 1) times more than when mining (" +
                (needed <= 3600 ? "--bench " + fixed(needed, 0) + " runs them at full length"
                                : std::string("full-length chains need more than --bench 3600")) +
                ")");
  } else if (estimated && round_time > 0) {
    // Everything fits at full length here, so spare time buys rounds: 50 s left, a 1 s warm-up and
    // 4 s per round give (45 - 1) / 4 = 11. The cap precedes the cast because a double beyond
    // unsigned's range has no defined conversion.
    rounds = std::max(min_rounds,
                      static_cast<unsigned>(std::min(1e6, std::floor((kRoundsShare * left - warm_time) / round_time))));
  }

  // A fixed input and a zero target: no hash is below it, so every wave grinds all its chains.
  Hash32 input;
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  const Hash32 unreachable{};
  std::uint64_t next_nonce = 0;
  // Runs one wave and gives its seconds as the host sees them. The lower bound of 1e-9 keeps the
  // later division by the time finite. iters is captured by reference, so the chain lengths must
  // be settled before the first call.
  const auto grind = [&](const Pair& p) -> Result<double> {
    const Clock::Instant launched = clock.now();
    const CountedWave wave = kernels[p.kernel].device.grind_counted(input, unreachable, next_nonce, iters[p.kernel],
                                                                    p.wave, tpb, WaveLimits{});
    const double took = std::max(seconds(clock.now() - launched), 1e-9);
    next_nonce += p.wave;
    if (const auto* failed = std::get_if<DeviceFailed>(&wave.result))
      return Error("wave=" + std::to_string(p.wave) + " kernel=" + kernels[p.kernel].name +
                   ": the wave failed (device error " + std::to_string(failed->rc) + ")");
    return took;
  };

  // One discarded wave first: the largest of the first kernel.
  if (auto warm = grind(pairs[per_kernel - 1]); !warm) {
    console.out(lead + " FAILED: " + warm.error().one_line());
    return 1;
  }
  // Each round runs the waves ascending and descending in turn, and at each wave the kernels in an
  // order that turns with the wave and the round.
  unsigned done = 0;
  bool time_up = false;
  for (unsigned r = 0; r < rounds && !time_up; ++r) {
    const Clock::Instant round_start = clock.now();
    for (std::size_t w = 0; w < per_kernel && !time_up; ++w) {
      const std::size_t wave_index = r % 2 == 0 ? w : per_kernel - 1 - w;
      for (std::size_t n = 0; n < kernels.size(); ++n) {
        // With kernels A and B, round 0 runs A B at its first wave and B A at the second; round 1
        // starts with B A. Drift of the card is thus spread over the kernels instead of favouring
        // one.
        const std::size_t j = (w + r) % 2 == 0 ? n : kernels.size() - 1 - n;
        Pair& p = pairs[j * per_kernel + wave_index];
        // The first round is exempt, so every pair gets at least one time; without it times.back()
        // here and the summary's min and max would have nothing to read. From then on the pair's
        // last time predicts its next.
        if (r > 0 && saturating_add(clock.now(), duration(p.times.back())) > deadline) {
          time_up = true;
          break;
        }
        auto took = grind(p);
        if (!took) {
          console.out(lead + " FAILED: " + took.error().one_line());
          return 1;
        }
        p.times.push_back(*took);
        // Scales to full-length chains by the hashes done: 10240 chains of 250,000 hashes are
        // worth about 2560 full ones, so 0.5 s gives about 5120 chains/s.
        p.rates.push_back(static_cast<double>(p.wave) * (iters[p.kernel] + 1.0) / kFullHashes / *took);
      }
    }
    // A round broken off is not counted in done, but the times it gathered stay in the pairs, so
    // waves= in the summary can differ between pairs.
    if (time_up) break;
    ++done;
    console.out(lead + " round=" + std::to_string(done) + "/" + std::to_string(rounds) +
                " seconds=" + fixed(seconds(clock.now() - round_start), 3) +
                reading_text(query_clock_reading(commands, settings.gpu_index)));
  }
  if (done < rounds)
    console.out(lead + " time up after " + std::to_string(done) + " of " + std::to_string(rounds) +
                " rounds: the waves took longer than the calibration estimated");

  const Pair* best = nullptr;
  for (const Pair& p : pairs) {
    console.out(lead + " wave=" + std::to_string(p.wave) + " kernel=" + kernels[p.kernel].name +
                " chains/s=" + fixed(p.median_rate(), 1) + " min=" + fixed(p.min_rate(), 1) +
                " max=" + fixed(p.max_rate(), 1) + " wave_time=" + fixed(median(p.times), 3) +
                "s waves=" + std::to_string(p.times.size()) + (p.auto_pick ? " auto" : ""));
    // The strict comparison keeps the earlier pair on a tie: the earlier kernel, then the smaller
    // wave. pairs is not empty, so best ends up set.
    if (best == nullptr || p.median_rate() > best->median_rate()) best = &p;
  }
  // The runner-up: the best of the other kernels, or with one kernel the next wave.
  const Pair* runner_up = nullptr;
  for (const Pair& p : pairs) {
    // With several kernels the winner's other waves are skipped, so the margin compares kernels.
    // One kernel with one wave leaves runner_up null.
    if (&p == best || (kernels.size() > 1 && p.kernel == best->kernel)) continue;
    if (runner_up == nullptr || p.median_rate() > runner_up->median_rate()) runner_up = &p;
  }
  const BenchKernel& winner = kernels[best->kernel];
  std::string line = lead + " best wave=" + std::to_string(best->wave) + " kernel=" + winner.name +
                     " chains/s=" + fixed(best->median_rate(), 1);
  if (runner_up != nullptr) {
    const double margin = runner_up->median_rate() > 0 ? 100.0 * (best->median_rate() / runner_up->median_rate() - 1)
                                                       : std::numeric_limits<double>::infinity();
    // The spread is judged on extremes: rates of 102 to 108 are clear of 97 to 101, but not of 97
    // to 103, because the best's slowest wave must beat the runner-up's fastest.
    line += ", +" + fixed(margin, 1) + " % over wave=" + std::to_string(runner_up->wave) +
            " kernel=" + kernels[runner_up->kernel].name + " (" + fixed(runner_up->median_rate(), 1) + ")" +
            (best->min_rate() > runner_up->max_rate() ? ", clear of the spread"
                                                      : ", within the spread (not settled: bench longer)");
  }
  line += "; pass --kernel " + std::to_string(winner.number) + " --wave " + std::to_string(best->wave);
  if (settings.card_default && *settings.card_default == winner.name) line += " (the card's default kernel)";
  console.out(line);
  return 0;
}

}  // namespace miner
