// The `--wave auto` calibration over fake devices on a fake clock: which k it picks (saturated SMs,
// a fixed cost per wave, the 2 % rule), how long it makes the chains, the line it prints and the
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

// A wave takes `fixed` plus `seconds_per_hash(count)` for each hash of a chain, on the clock;
// the wave numbered `fail_at` fails.
struct CostDevice : FakeDevice {
  CostDevice(FakeClock& clock, Clock::Duration fixed, std::function<double(std::uint32_t count)> seconds_per_hash)
      : FakeDevice(clock) {
    wave_cost = [fixed, seconds_per_hash](const WaveCall& call) -> Clock::Duration {
      const double hashing = seconds_per_hash(call.count) * (static_cast<double>(call.iters) + 1.0);
      return fixed + std::chrono::nanoseconds(std::llround(hashing * 1e9));
    };
  }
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

TEST(WaveCalibrationTest, PicksTheSmallestBalancedWaveThatSaturatesTheCard) {
  FakeClock clock;
  CostDevice device(clock, 0ms, rounds(30, 128, 2, 0.5e-6));
  const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock);
  ASSERT_TRUE(choice.ok()) << choice.error().one_line();
  // 2, 4, 6 and 8 blocks per SM grind equally fast: the smallest wins.
  EXPECT_EQ(choice->blocks_per_sm, 2u);
  EXPECT_EQ(choice->wave, 7680u);
  EXPECT_EQ(choice->iters, 4096u);
  EXPECT_EQ(wave_choice_line(*choice), "wave auto: 30 SMs x 2 blocks x 128 threads = 7680, calibrated 15,360 chains/s");

  // Shortened chains against the zero target, every nonce fresh, and waves of whole blocks on every SM.
  std::uint64_t next = 0;
  for (const WaveCall& call : device.calls) {
    EXPECT_EQ(call.target, Hash32{});
    EXPECT_LE(call.iters, 4096u);
    EXPECT_EQ(call.tpb, 128);
    EXPECT_EQ(call.count % (30 * 128), 0u);
    EXPECT_LE(call.count, 8u * 30 * 128);
    EXPECT_EQ(call.start_nonce, next);
    next += call.count;
  }
  // One warm-up and the chain sizing at one block per SM, then two lengths twice for each k.
  EXPECT_EQ(device.calls.size(), 3u + 6u + 8u * 4u);
}

TEST(WaveCalibrationTest, TheFixedCostOfAWaveCountsAgainstSmallWaves) {
  FakeClock clock;
  CostDevice device(clock, 50ms, rounds(30, 128, 2, 0.4e-6));
  const Result<WaveChoice> choice = calibrate_wave(kCard, device, 128, clock);
  ASSERT_TRUE(choice.ok()) << choice.error().one_line();
  // Full-length waves take 0.05 s + 0.4 s per round: 8 blocks per SM give 30720 / 1.65 = 18,618
  // chains/s, 6 give 23040 / 1.25 = 18,432 (within 2 %), 4 give 15360 / 0.85 = 18,071 (not).
  EXPECT_EQ(choice->blocks_per_sm, 6u);
  EXPECT_EQ(wave_choice_line(*choice),
            "wave auto: 30 SMs x 6 blocks x 128 threads = 23040, calibrated 18,432 chains/s");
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
  const Case cases[] = {{0.5e-6, 4096}, {10e-6, 512}, {100e-6, 64}, {1.0, 64}};
  for (const Case& c : cases) {
    FakeClock clock;
    CostDevice device(clock, 0ms, rounds(15, 128, 1, c.seconds_per_hash));
    const Clock::Instant start = clock.now();
    const Result<WaveChoice> choice = calibrate_wave(DeviceInfo{15, 15, "host"}, device, 128, clock);
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    EXPECT_EQ(choice->iters, c.iters) << c.seconds_per_hash;
    if (c.iters > 64) {
      EXPECT_LE(clock.now() - start, 700ms) << c.seconds_per_hash;
    }
  }
}

TEST(WaveCalibrationTest, BlockSizeBelowOneIsA128ThreadBlockAndWavesStayWithin32Bits) {
  FakeClock clock;
  CostDevice device(clock, 0ms, rounds(10'000'000, 128, 1, 1e-9));
  const Result<WaveChoice> choice = calibrate_wave(DeviceInfo{10'000'000, 0, "Huge"}, device, -1, clock);
  ASSERT_TRUE(choice.ok()) << choice.error().one_line();
  EXPECT_EQ(choice->threads_per_block, 128u);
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
    std::string error;
  };
  const Case cases[] = {
      {"not_queried", Error("the device could not be queried (device error -1)"), 128, std::nullopt,
       "the device could not be queried (device error -1)"},
      {"no_sms", DeviceInfo{0, 0, "none"}, 128, std::nullopt, "the device reports no SMs"},
      {"block_too_large", DeviceInfo{40'000'000, 0, "Huge"}, 128, std::nullopt,
       "one block of 128 threads on each of 40000000 SMs is more than a wave can hold"},
      {"warm_up_fails", kCard, 64, 0, "a calibration wave of 1920 nonces failed (device error -1)"},
      {"sizing_fails", kCard, 64, 4, "a calibration wave of 1920 nonces failed (device error -1)"},
      {"sweep_fails", kCard, 64, 13, "a calibration wave of 3840 nonces failed (device error -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    CostDevice device(clock, 0ms, rounds(30, 64, 2, 0.5e-6));
    device.fail_at = c.fail_at;
    const Result<WaveChoice> choice = calibrate_wave(c.info, device, c.tpb, clock);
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
  for (const Case& c : cases)
    EXPECT_EQ(wave_choice_line({28, 3, 128, 10752, 4096, c.rate}),
              "wave auto: 28 SMs x 3 blocks x 128 threads = 10752, calibrated " + c.shown + " chains/s")
        << c.rate;
}

}  // namespace
}  // namespace miner::test
