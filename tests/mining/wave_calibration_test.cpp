// The `--wave auto` calibration over fake devices on a fake clock: which k it picks (saturated SMs,
// the host's time per wave, the 2 % rule), the warm-up and the interleaved passes against a clock
// ramp, the fits it rejects and what it does then, how long it makes the chains, its lines and the
// failures that end a start-up.
#include "mining/wave_calibration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/pow.h"
#include "support/fake_device.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;

// A wave takes `fixed` plus `seconds_per_hash(count)` for each hash of a chain, on the clock,
// times `slowdown(call)` when that is set.
struct CostDevice : FakeDevice {
  CostDevice(FakeClock& clock, Clock::Duration fixed, std::function<double(std::uint32_t count)> seconds_per_hash)
      : FakeDevice(clock) {
    wave_cost = [this, fixed, seconds_per_hash](const WaveCall& call) -> Clock::Duration {
      const double hashing = seconds_per_hash(call.count) * (static_cast<double>(call.iters) + 1.0);
      const double factor = slowdown ? slowdown(call) : 1.0;
      return fixed + std::chrono::nanoseconds(std::llround(hashing * factor * 1e9));
    };
  }
  std::function<double(const WaveCall&)> slowdown;
};

// A card of `sms` SMs that runs `resident` blocks of `block` threads on each at once: a wave takes
// one round per `resident` blocks on the busiest SM, `round` per hash each.
std::function<double(std::uint32_t)> rounds(unsigned sms, std::uint32_t block, unsigned resident, double round) {
  return [=](std::uint32_t count) {
    const std::uint64_t blocks = (std::uint64_t{count} + block - 1) / block;
    const std::uint64_t busiest = (blocks + sms - 1) / sms;
    return round * static_cast<double>((busiest + resident - 1) / resident);
  };
}

const DeviceInfo kCard{30, 30 * 1536, "Fake Card"};

// The sweep's waves of a calibration whose fits all held: the last, three passes over 8 candidates
// at two lengths.
std::vector<WaveCall> sweep_calls(const std::vector<WaveCall>& calls) {
  const std::size_t n = std::min<std::size_t>(calls.size(), 3 * 8 * 2);
  return {calls.end() - static_cast<std::ptrdiff_t>(n), calls.end()};
}

TEST(WaveCalibrationTest, PicksTheSmallestBalancedWaveThatSaturatesTheCard) {
  FakeClock clock;
  CostDevice device(clock, 0ms, rounds(30, 128, 2, 0.5e-6));
  WaveWatch watch;
  CalibrationHooks hooks;
  hooks.watch = &watch;
  const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock, {}, hooks);
  ASSERT_TRUE(choice.ok()) << choice.error().one_line();
  // 2, 4, 6 and 8 blocks per SM grind equally fast: the smallest wins.
  EXPECT_EQ(choice->blocks_per_sm, 2u);
  EXPECT_EQ(choice->wave, 7680u);
  EXPECT_EQ(choice->iters, 4096u);
  EXPECT_EQ(choice->method, CalibrationMethod::Fit);
  EXPECT_EQ(wave_choice_line(*choice), "wave auto: 30 SMs x 2 blocks x 128 threads = 7680, calibrated 15,360 chains/s");
  EXPECT_EQ(wave_curve_line(*choice),
            "wave auto curve: k=1 7,680 k=2 15,360 k=3 11,520 k=4 15,360 k=5 12,800 k=6 15,360 k=7 13,440 k=8 15,360 "
            "chains/s; host 0.000s per wave; fit on chains of 32 and 4096 re-hashes; warm-up 15,360 chains/s");

  // Counted waves with the mode's limits against the zero target, every nonce fresh, and waves of
  // whole blocks on every SM; every one told to the watch.
  std::uint64_t next = 0;
  for (const WaveCall& call : device.calls) {
    EXPECT_EQ(call.target, Hash32{});
    EXPECT_LE(call.iters, 1u << 16);
    EXPECT_EQ(call.tpb, 128);
    ASSERT_TRUE(call.limits.has_value());
    EXPECT_FALSE(call.limits->abortable);
    EXPECT_EQ(call.count % (30 * 128), 0u);
    EXPECT_LE(call.count, 8u * 30 * 128);
    EXPECT_EQ(call.start_nonce, next);
    next += call.count;
  }
  EXPECT_FALSE(watch.progress(clock.now()).in_flight.has_value());
  EXPECT_TRUE(watch.progress(clock.now()).longest.has_value());
  // The warm-up at 8 blocks per SM first, on chains doubled until a wave takes a quarter of it.
  EXPECT_EQ(device.calls[1].count, 30720u);
  EXPECT_EQ(device.calls[1].iters, 32u);
  // Three passes, each timing every k at both lengths: ascending, descending, ascending.
  const std::vector<WaveCall> sweep = sweep_calls(device.calls);
  for (const WaveCall& call : sweep) EXPECT_TRUE(call.iters == 32 || call.iters == 4096) << call.iters;
  EXPECT_EQ(sweep[0].count, 3840u);
  EXPECT_EQ(sweep[15].count, 30720u);
  EXPECT_EQ(sweep[16].count, 30720u);
  EXPECT_EQ(sweep[31].count, 3840u);
}

// The host work the mode does between waves (a 50 ms temperature query, say) counts against small
// waves: it is measured and added to each candidate's wave time.
TEST(WaveCalibrationTest, TheHostTimePerWaveCountsAgainstSmallWaves) {
  struct Case {
    Clock::Duration host;
    unsigned chosen;
    std::string line;
  };
  // Full-length waves take 0.4 s per round: 8 blocks per SM give 30720 / (1.6 + 0.05) = 18,618 chains/s,
  // 6 give 23040 / 1.25 = 18,432 (within 2 %), 4 give 15360 / 0.85 = 18,071 (not).
  const Case cases[] = {
      {0ms, 2, "wave auto: 30 SMs x 2 blocks x 128 threads = 7680, calibrated 19,200 chains/s"},
      {50ms, 6, "wave auto: 30 SMs x 6 blocks x 128 threads = 23040, calibrated 18,432 chains/s"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    CostDevice device(clock, 0ms, rounds(30, 128, 2, 0.4e-6));
    int runs = 0;
    CalibrationHooks hooks;
    hooks.between_waves = [&] {
      ++runs;
      clock.advance(c.host);
    };
    const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock, {}, hooks);
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    EXPECT_EQ(choice->blocks_per_sm, c.chosen);
    EXPECT_EQ(wave_choice_line(*choice), c.line);
    EXPECT_DOUBLE_EQ(choice->host_seconds, std::chrono::duration<double>(c.host).count());
    EXPECT_EQ(runs, 3) << "the median of three";
    EXPECT_NE(wave_curve_line(*choice).find(c.host == 0ms ? "host 0.000s per wave" : "host 0.050s per wave"),
              std::string::npos);
  }
}

// A card whose clocks ramp up under load: the first waves hash 30 % slower. A single ascending
// pass would time the small k before the ramp ends and pick a large one; the warm-up and the
// later passes time every k at full speed.
TEST(WaveCalibrationTest, InterleavedPassesTimeEveryKPastAClockRamp) {
  struct Case {
    unsigned passes;
    unsigned chosen;
  };
  for (const Case c : {Case{1, 6}, Case{3, 2}}) {
    FakeClock clock;
    CostDevice device(clock, 0ms, rounds(30, 128, 2, 0.5e-6));
    // Slow until the sweep has timed 4 blocks per SM: the second wave of 1 block per SM on 32
    // re-hashes starts the sweep (the first absorbs the first launch).
    int sweep_starts = 0;
    std::size_t sweep_start = 0;
    device.slowdown = [&](const WaveCall& call) {
      if (sweep_starts < 2 && call.count == 3840 && call.iters == 32 && ++sweep_starts == 2)
        sweep_start = device.calls.size();
      return sweep_starts < 2 || device.calls.size() < sweep_start + 8 ? 1.3 : 1.0;
    };
    CalibrationLimits limits;
    limits.passes = c.passes;
    const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock, limits);
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    EXPECT_EQ(choice->blocks_per_sm, c.chosen) << c.passes << " passes";
    EXPECT_EQ(choice->method, CalibrationMethod::Fit) << "the ramp is within the warm-up's slack";
  }
}

// Shortened chains whose times barely grow with their length made the fit's cost per hash tend to
// 0, and its rate to anything (a million chains/s for a card of 15,000): such a fit is rejected,
// timed again, and when it is rejected again every candidate gets one long-chain wave instead.
TEST(WaveCalibrationTest, AFitThatExplodesIsRejectedAndALongChainWaveCountsInstead) {
  struct Case {
    const char* name;
    int noisy_short_waves;  // of 3 blocks per SM, the first that many on 32 re-hashes
    CalibrationMethod method;
  };
  const Case cases[] = {
      {"every_time", 1 << 20, CalibrationMethod::LongChain},
      {"first_three", 3, CalibrationMethod::Refit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto per_hash = rounds(30, 128, 2, 0.5e-6);
    CostDevice device(clock, 0ms, per_hash);
    // The sweep's short waves of 3 blocks per SM take as long as its long ones, less a microsecond.
    int noisy = 0;
    device.slowdown = [&](const WaveCall& call) {
      const bool sweep_short = call.count == 11520 && call.iters == 32;
      if (!sweep_short || noisy >= c.noisy_short_waves) return 1.0;
      ++noisy;
      return (per_hash(call.count) * 4097.0 - 1e-6) / (per_hash(call.count) * 33.0);
    };
    const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock);
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    EXPECT_EQ(choice->method, c.method);
    EXPECT_EQ(choice->blocks_per_sm, 2u);
    EXPECT_NEAR(choice->chains_per_second, 15360, 15);
    for (const double rate : choice->curve) EXPECT_LE(rate, 15360 * 1.001);
  }

  // The long-chain waves: one per candidate, as long as the fallback's budget allows at the
  // warm-up's rate (9 s of full-length waves in 2 s: 222,221 re-hashes).
  FakeClock clock;
  CostDevice device(clock, 0ms, rounds(30, 128, 2, 0.5e-6));
  device.slowdown = [](const WaveCall& call) { return call.iters == 32 && call.count < 30720 ? 124.0 : 1.0; };
  const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock);
  ASSERT_TRUE(choice.ok()) << choice.error().one_line();
  EXPECT_EQ(choice->method, CalibrationMethod::LongChain);
  EXPECT_EQ(choice->iters, 222221u);
  std::vector<std::uint32_t> long_waves;
  for (const WaveCall& call : device.calls)
    if (call.iters == choice->iters) long_waves.push_back(call.count);
  EXPECT_EQ(long_waves, (std::vector<std::uint32_t>{3840, 7680, 11520, 15360, 19200, 23040, 26880, 30720}));
  EXPECT_EQ(wave_curve_line(*choice).substr(wave_curve_line(*choice).find("host")),
            "host 0.000s per wave; fits rejected twice: one wave of 222221 re-hashes per candidate; warm-up 15,360 "
            "chains/s");
}

TEST(WaveCalibrationTest, TheSmallestKWithinTwoPercentOfTheBestRate) {
  struct Case {
    std::vector<double> rates;  // full-length chains/s for k = 1, 2, ...
    unsigned chosen;
  };
  const Case cases[] = {
      {{100, 200, 300, 390, 396, 400, 380, 300}, 5},  // 396 is 1 % below the best, 390 2.5 %
      {{1000, 1961, 2000, 1990}, 2},                  // 1.95 % below
      {{1000, 1959, 2000, 1990}, 3},                  // 2.05 % below
      {{900, 800, 700}, 1},
      {{500, 500, 500, 500, 500, 500, 500, 500}, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    const unsigned sms = 4;
    const auto by_k = [&](std::uint32_t count) {
      const std::size_t k = count / (sms * 32);
      return static_cast<double>(count) / (c.rates.at(k - 1) * (static_cast<double>(POW_ITERS) + 1.0));
    };
    CostDevice device(clock, 0ms, by_k);
    CalibrationLimits limits;
    limits.max_blocks_per_sm = static_cast<unsigned>(c.rates.size());
    const Result<WaveChoice> choice = calibrate_wave(DeviceInfo{sms, 0, "Fake Card"}, device, 32, clock, limits);
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    EXPECT_EQ(choice->blocks_per_sm, c.chosen) << ::testing::PrintToString(c.rates);
    EXPECT_EQ(choice->wave, sms * 32 * c.chosen);
    EXPECT_NEAR(choice->chains_per_second, c.rates[c.chosen - 1], 1e-3 * c.rates[c.chosen - 1]);
  }
}

// The sweep's hashing is kept to the budget: a slow device gets short chains, never below the floor.
TEST(WaveCalibrationTest, ChainsAreAsLongAsTheBudgetAllows) {
  struct Case {
    double seconds_per_hash;  // of a wave of one block per SM
    std::uint32_t iters;
  };
  const Case cases[] = {{0.5e-6, 4096}, {10e-6, 256}, {100e-6, 64}, {1.0, 64}};
  for (const Case& c : cases) {
    FakeClock clock;
    CostDevice device(clock, 0ms, rounds(15, 128, 1, c.seconds_per_hash));
    const Result<WaveChoice> choice = calibrate_wave(DeviceInfo{15, 15, "host"}, device, 128, clock);
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    EXPECT_EQ(choice->iters, c.iters) << c.seconds_per_hash;
    EXPECT_EQ(choice->method, CalibrationMethod::Fit);
    if (c.iters > 64) {
      double sweep = 0;
      for (const WaveCall& call : sweep_calls(device.calls))
        sweep += std::chrono::duration<double>(device.wave_cost(call)).count();
      EXPECT_LE(sweep, 0.4) << c.seconds_per_hash;
    }
  }
}

TEST(WaveCalibrationTest, BlockSizeBelowOneIsA128ThreadBlockAndWavesStayWithin32Bits) {
  FakeClock clock;
  CostDevice device(clock, 0ms, rounds(10'000'000, 128, 1, 1e-9));
  const Result<WaveChoice> choice = calibrate_wave(DeviceInfo{10'000'000, 0, "Huge"}, device, -1, clock);
  ASSERT_TRUE(choice.ok()) << choice.error().one_line();
  EXPECT_EQ(choice->threads_per_block, 128u);
  EXPECT_EQ(choice->curve.size(), 3u);
  std::uint32_t largest = 0;
  for (const WaveCall& call : device.calls) {
    EXPECT_EQ(call.tpb, -1);  // passed on as given; the device reads it as 128
    largest = std::max(largest, call.count);
  }
  EXPECT_EQ(largest, 3'840'000'000u);  // k = 4 would not fit
}

TEST(WaveCalibrationTest, Failures) {
  struct Case {
    const char* name;
    Result<DeviceInfo> info;
    std::int32_t tpb;
    std::optional<std::size_t> fail_at;
    bool stopped;  // abortable waves, the abort flag up
    std::string error;
  };
  const Case cases[] = {
      {"not_queried", Error("the device could not be queried (device error -1)"), 128, std::nullopt, false,
       "the device could not be queried (device error -1)"},
      {"no_sms", DeviceInfo{0, 0, "none"}, 128, std::nullopt, false, "the device reports no SMs"},
      {"block_too_large", DeviceInfo{40'000'000, 0, "Huge"}, 128, std::nullopt, false,
       "one block of 128 threads on each of 40000000 SMs is more than a wave can hold"},
      {"first_wave_fails", kCard, 64, 0, false, "a calibration wave of 1920 nonces failed (device error -1)"},
      {"warm_up_fails", kCard, 64, 1, false, "a calibration wave of 15360 nonces failed (device error -1)"},
      {"sweep_fails", kCard, 64, 15, false, "a calibration wave of 3840 nonces failed (device error -1)"},
      {"stopped", kCard, 64, std::nullopt, true, "a calibration wave of 1920 nonces was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    CostDevice device(clock, 0ms, rounds(30, 64, 2, 0.5e-6));
    device.fail_at = c.fail_at;
    device.flag = c.stopped;
    CalibrationHooks hooks;
    hooks.wave_limits.abortable = c.stopped;
    const Result<WaveChoice> choice = calibrate_wave(c.info, device, c.tpb, clock, {}, hooks);
    ASSERT_FALSE(choice.ok());
    EXPECT_EQ(choice.error().one_line(), c.error);
    if (c.fail_at) {
      EXPECT_EQ(device.calls.size(), *c.fail_at + 1) << "no wave after the failed one";
    }
  }
}

TEST(WaveCalibrationTest, LineGroupsTheRateInThousands) {
  struct Case {
    double rate;
    std::string shown;
  };
  const Case cases[] = {{0, "0"},        {999.4, "999"},        {999.5, "1,000"},
                        {6950, "6,950"}, {123456.7, "123,457"}, {1234567, "1,234,567"},
                        {-3, "0"},       {std::nan(""), "0"}};
  for (const Case& c : cases) {
    WaveChoice choice;
    choice.sm_count = 28;
    choice.blocks_per_sm = 3;
    choice.threads_per_block = 128;
    choice.wave = 10752;
    choice.chains_per_second = c.rate;
    EXPECT_EQ(wave_choice_line(choice),
              "wave auto: 28 SMs x 3 blocks x 128 threads = 10752, calibrated " + c.shown + " chains/s")
        << c.rate;
  }
}

TEST(WaveCalibrationTest, TheCurveLineNamesHowTheRatesWereMeasured) {
  WaveChoice choice;
  choice.curve = {3480.4, 6950, std::nan("")};
  choice.short_iters = 32;
  choice.iters = 4096;
  choice.host_seconds = 0.0123;
  choice.warm_up_rate = 6990;
  const std::string rates = "wave auto curve: k=1 3,480 k=2 6,950 k=3 0 chains/s; host 0.012s per wave; ";
  choice.method = CalibrationMethod::Fit;
  EXPECT_EQ(wave_curve_line(choice), rates + "fit on chains of 32 and 4096 re-hashes; warm-up 6,990 chains/s");
  choice.method = CalibrationMethod::Refit;
  EXPECT_EQ(wave_curve_line(choice),
            rates + "fit on chains of 32 and 4096 re-hashes, rejected fits timed again; warm-up 6,990 chains/s");
  choice.method = CalibrationMethod::LongChain;
  EXPECT_EQ(wave_curve_line(choice),
            rates + "fits rejected twice: one wave of 4096 re-hashes per candidate; warm-up 6,990 chains/s");
}

}  // namespace
}  // namespace miner::test
