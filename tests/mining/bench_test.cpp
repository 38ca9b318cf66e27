// The bench over fake devices on a fake clock: the waves it tries, the calibration it runs per
// kernel, rounds that interleave the kernels and the waves, the median, min and max of each
// (kernel, wave), the closing line, chains shortened so that the seconds given are kept, and a
// failed device ending the run with status 1. Also nvidia-smi's figures as the bench reads them.
#include "mining/bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/pow.h"
#include "support/fake_command.h"
#include "support/fake_device.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kLongestCalibrationChain = 1u << 16;

// A card of `sms` SMs with room for one block of `tpb` threads each: a wave takes `per_round` of
// full-length hashing for each round of blocks it needs, in proportion to its chains' length, and
// `speed[count]` times that where given. The bench's own waves (chains longer than any of the
// calibration's) take `spread[n % 5]` times that on the n-th of the same size, and `later` times
// that from the bench wave numbered `slow_from` on (the discarded one is 0).
struct BenchDevice : FakeDevice {
  BenchDevice(FakeClock& clock, unsigned sms, std::uint32_t tpb, Clock::Duration per_round) : FakeDevice(clock) {
    wave_cost = [this, sms, tpb, per_round](const WaveCall& call) -> Clock::Duration {
      const std::uint64_t slots = std::uint64_t{sms} * tpb;
      const double rounds = static_cast<double>((call.count + slots - 1) / slots);
      double factor = speed.contains(call.count) ? speed.at(call.count) : 1.0;
      if (call.iters > kLongestCalibrationChain) {
        const std::size_t n = bench_waves++;
        if (n > 0 || !first_is_discarded) factor *= spread[seen[call.count]++ % 5];
        if (slow_from && n >= *slow_from) factor *= later;
      }
      const double hashing = std::chrono::duration<double>(per_round).count() * rounds *
                             (static_cast<double>(call.iters) + 1.0) / (static_cast<double>(POW_ITERS) + 1.0);
      return std::chrono::nanoseconds(std::llround(hashing * factor * 1e9));
    };
  }
  std::map<std::uint32_t, double> speed;
  std::vector<double> spread = {1.0, 1.0, 1.0, 1.0, 1.0};
  bool first_is_discarded = false;
  std::optional<std::size_t> slow_from;
  double later = 1.0;
  std::size_t bench_waves = 0;
  std::map<std::uint32_t, int> seen;
};

struct Rig {
  FakeClock clock;
  BenchDevice plain{clock, 2, 4, 100ms};
  BenchDevice lean{clock, 2, 4, 80ms};
  FakeCommandRunner smi;
  RecordingConsole console;
  BenchSettings settings;

  Rig() {
    settings.threads_per_block = 4;
    settings.default_wave = 20;
    settings.seconds = 10;
    settings.compute_capability = ComputeCapability{8, 6};
    settings.card_default = "imad";
    smi.respond({true, 0, "1500, 61\n", ""});
    // The bench's waves vary by a few percent from round to round; the median is the middle one.
    plain.spread = lean.spread = {1.0, 1.05, 0.95, 1.02, 0.98};
    plain.first_is_discarded = true;
    plain.speed = {{24, 0.9}};  // a wave that suits each kernel best
    lean.speed = {{40, 0.9}};
  }
  int run(std::vector<BenchKernel> kernels) {
    start = clock.now();
    return run_bench(DeviceInfo{2, 3072, "Fake Card"}, kernels, settings, smi, clock, console);
  }
  std::vector<BenchKernel> both() { return {{"plain", 1, plain}, {"lean", 2, lean}}; }
  Lines starting(const std::string& prefix) const {
    Lines kept;
    for (const std::string& l : console.texts(Stream::Out))
      if (l.starts_with(prefix)) kept.push_back(l);
    return kept;
  }
  // The chain length of the bench's own waves on `device`.
  static std::uint32_t bench_iters(const BenchDevice& device) {
    for (const WaveCall& call : device.calls)
      if (call.iters > kLongestCalibrationChain) return call.iters;
    return 0;
  }
  Clock::Instant start{};
};

TEST(BenchTest, CandidateWavesAreTheBalancedMultiplesAndTheDefault) {
  struct Case {
    unsigned sms;
    std::int32_t tpb;
    std::uint32_t default_wave;
    std::vector<std::uint32_t> waves;
  };
  const Case cases[] = {
      {30, 128, 16384, {3840, 7680, 11520, 15360, 16384, 19200, 23040, 26880, 30720}},
      {28, 0, 16384, {3584, 7168, 10752, 14336, 16384, 17920, 21504, 25088, 28672}},  // tpb below 1: 128
      {32, 128, 16384, {4096, 8192, 12288, 16384, 20480, 24576, 28672, 32768}},       // the default among them
      {16, 1, 4, {4, 16, 32, 48, 64, 80, 96, 112, 128}},                              // sorted, the default below them
      {0, 128, 16384, {16384}},
      {2'000'000'000, 1024, 16384, {16384}},  // multiples past 32 bits are left out
  };
  for (const Case& c : cases)
    EXPECT_EQ(bench_waves({c.sms, c.sms * 1536, "card"}, c.tpb, c.default_wave), c.waves)
        << c.sms << " SMs, tpb " << c.tpb;
}

// Ten seconds cannot hold five rounds of full-length waves: the chains are shortened to fit, each
// kernel's to its share, and the bench ends within its time.
TEST(BenchTest, RoundsOfEveryKernelAndWaveWithTheirSpreadWithinTheSecondsGiven) {
  Rig rig;
  EXPECT_EQ(rig.run(rig.both()), 0);
  const Lines out = rig.console.texts(Stream::Out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0],
            "bench: device=\"Fake Card\" sms=2 resident_threads=3072 tpb=4 iters=1000000 seconds_per_run=10 "
            "compute_capability=8.6 card_default=imad");
  EXPECT_TRUE(rig.console.texts(Stream::Err).empty());
  EXPECT_LE(rig.clock.now() - rig.start, 10s);

  // What --wave auto picks with each kernel, before anything else is ground.
  EXPECT_EQ(rig.starting("bench: kernel=plain wave auto: "),
            Lines{"bench: kernel=plain wave auto: 2 SMs x 3 blocks x 4 threads = 24, calibrated 89 chains/s"});
  EXPECT_EQ(rig.starting("bench: kernel=lean wave auto: "),
            Lines{"bench: kernel=lean wave auto: 2 SMs x 5 blocks x 4 threads = 40, calibrated 111 chains/s"});
  ASSERT_EQ(rig.starting("bench: kernel=plain wave auto curve: ").size(), 1u);

  const std::uint32_t plain_iters = Rig::bench_iters(rig.plain);
  const std::uint32_t lean_iters = Rig::bench_iters(rig.lean);
  EXPECT_GT(plain_iters, kLongestCalibrationChain);
  EXPECT_LT(plain_iters, lean_iters) << "the slower kernel's chains are the shorter";
  EXPECT_EQ(
      rig.starting("bench: chains shortened"),
      Lines{"bench: chains shortened to fit the 10 s given (5 rounds of full-length waves would take about 35 s): "
            "re-hashes plain " +
            std::to_string(plain_iters) + ", lean " + std::to_string(lean_iters) +
            "; rates are scaled to full-length chains, so a wave's fixed cost weighs 1,000,001 / (re-hashes + 1) "
            "times more than when mining (--bench 40 runs them at full length)"});

  // Five rounds, each with nvidia-smi's figures.
  const Lines rounds = rig.starting("bench: round=");
  ASSERT_EQ(rounds.size(), 5u);
  for (std::size_t r = 0; r < rounds.size(); ++r)
    EXPECT_TRUE(std::regex_match(rounds[r], std::regex("bench: round=" + std::to_string(r + 1) +
                                                       R"(/5 seconds=\d\.\d{3} sm_clock=1500MHz temp=61C)")))
        << rounds[r];
  ASSERT_EQ(rig.smi.calls.size(), 5u);
  EXPECT_EQ(rig.smi.calls[0].args, (std::vector<std::string>{"--query-gpu=clocks.sm,temperature.gpu",
                                                             "--format=csv,noheader,nounits", "--id=0"}));

  // Every (kernel, wave) once per round, after one discarded wave; each kernel's at its own length.
  std::map<std::pair<const void*, std::uint32_t>, int> runs;
  std::size_t plain_waves = 0;
  for (const BenchDevice* device : {&rig.plain, &rig.lean})
    for (const WaveCall& call : device->calls)
      if (call.iters > kLongestCalibrationChain) {
        EXPECT_EQ(call.iters, device == &rig.plain ? plain_iters : lean_iters);
        EXPECT_EQ(call.target, Hash32{});
        ASSERT_TRUE(call.limits.has_value()) << "the counted entry, as mining runs it";
        ++runs[{device, call.count}];
        plain_waves += device == &rig.plain ? 1 : 0;
      }
  EXPECT_EQ(plain_waves, 9u * 5u + 1u);
  const auto runs_of = [&](const BenchDevice& device, std::uint32_t wave) { return runs[{&device, wave}]; };
  EXPECT_EQ(runs_of(rig.plain, 64), 6) << "the largest of the first kernel is also the discarded wave";
  EXPECT_EQ(runs_of(rig.lean, 64), 5);
  EXPECT_EQ(runs_of(rig.plain, 20), 5);

  // The median of the five, and the spread: plain's wave of 24 grinds 24 / (3 x 0.1 s x 0.9) =
  // 88.9 chains/s, 84.7 on its slowest wave (x 1.05) and 93.6 on its fastest (x 0.95).
  char wave_time[16];
  std::snprintf(wave_time, sizeof wave_time, "%.3f", 3 * 0.1 * 0.9 * (plain_iters + 1.0) / (POW_ITERS + 1.0));
  EXPECT_EQ(rig.starting("bench: wave=24 kernel=plain "),
            Lines{"bench: wave=24 kernel=plain chains/s=88.9 min=84.7 max=93.6 wave_time=" + std::string(wave_time) +
                  "s waves=5 auto"});
  const std::regex pair_line(
      R"(bench: wave=(\d+) kernel=(plain|lean) chains/s=(\d+\.\d) min=(\d+\.\d) max=(\d+\.\d) wave_time=\d+\.\d{3}s waves=5( auto)?)");
  int pairs = 0;
  for (const std::string& line : rig.starting("bench: wave=")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pair_line)) << line;
    EXPECT_LT(std::stod(m[4]), std::stod(m[3])) << line;
    EXPECT_LT(std::stod(m[3]), std::stod(m[5])) << line;
    ++pairs;
  }
  EXPECT_EQ(pairs, 18);
  // lean's wave of 40 (40 / (5 x 0.08 s x 0.9) = 111.1) beats plain's best by 25 %, and its slowest
  // wave beats plain's fastest.
  EXPECT_EQ(out.back(),
            "bench: best wave=40 kernel=lean chains/s=111.1, +25.0 % over wave=24 kernel=plain (88.9), clear of the "
            "spread; pass --kernel 2 --wave 40");
}

TEST(BenchTest, TheClosingLineSaysWhetherTheMarginIsClearOfTheSpread) {
  struct Case {
    const char* name;
    std::vector<double> spread;
    std::optional<std::string> card_default;
    std::string closing;
  };
  const Case cases[] = {
      {"within",
       {1.0, 1.2, 0.8, 1.1, 0.9},
       std::nullopt,
       "bench: best wave=40 kernel=lean chains/s=111.1, +25.0 % over wave=24 kernel=plain (88.9), within the spread "
       "(not settled: bench longer); pass --kernel 2 --wave 40"},
      {"the_default",
       {1.0, 1.05, 0.95, 1.02, 0.98},
       "lean",
       "bench: best wave=40 kernel=lean chains/s=111.1, +25.0 % over wave=24 kernel=plain (88.9), clear of the "
       "spread; pass --kernel 2 --wave 40 (the card's default kernel)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.plain.spread = rig.lean.spread = c.spread;
    rig.settings.card_default = c.card_default;
    EXPECT_EQ(rig.run(rig.both()), 0);
    EXPECT_EQ(rig.console.texts(Stream::Out).back(), c.closing);
  }

  // One kernel: the runner-up is its next-best wave.
  Rig rig;
  rig.plain.speed = {{24, 0.9}, {48, 0.95}};
  rig.plain.spread = {1, 1, 1, 1, 1};
  EXPECT_EQ(rig.run({{"plain", 1, rig.plain}}), 0);
  EXPECT_EQ(rig.console.texts(Stream::Out).back(),
            "bench: best wave=24 kernel=plain chains/s=88.9, +5.6 % over wave=48 kernel=plain (84.2), clear of the "
            "spread; pass --kernel 1 --wave 24");
}

// Two minutes hold the rounds at full length: no chain is shortened, and more rounds fill the time.
TEST(BenchTest, FullLengthChainsAndMoreRoundsWhenTheTimeAllows) {
  Rig rig;
  rig.settings.seconds = 120;
  EXPECT_EQ(rig.run(rig.both()), 0);
  EXPECT_TRUE(rig.starting("bench: chains shortened").empty());
  EXPECT_EQ(Rig::bench_iters(rig.plain), POW_ITERS);
  EXPECT_EQ(Rig::bench_iters(rig.lean), POW_ITERS);
  const Lines rounds = rig.starting("bench: round=");
  EXPECT_GT(rounds.size(), 5u);
  EXPECT_TRUE(rounds.back().starts_with("bench: round=" + std::to_string(rounds.size()) + "/" +
                                        std::to_string(rounds.size()) + " "))
      << rounds.back();
  EXPECT_LE(rig.clock.now() - rig.start, 120s);
  EXPECT_TRUE(rig.console.texts(Stream::Out).back().starts_with("bench: best wave=40 kernel=lean chains/s=111.1"));
}

// A card that slows down three times over after the first round: no wave starts once its last
// time no longer fits, and the bench says how many rounds it ran.
TEST(BenchTest, WavesThatOutgrowTheEstimateEndTheRoundsInTime) {
  Rig rig;
  rig.plain.slow_from = rig.lean.slow_from = 10;  // each device's bench waves from its tenth on
  rig.plain.later = rig.lean.later = 3;
  EXPECT_EQ(rig.run(rig.both()), 0);
  const Lines up = rig.starting("bench: time up after ");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      up[0],
      std::regex(R"(bench: time up after [1-4] of 5 rounds: the waves took longer than the calibration estimated)")))
      << up[0];
  // The longest wave of the bench: plain's 64 at three times its time.
  const double longest = 3 * 1.05 * 0.1 * 8 * (Rig::bench_iters(rig.plain) + 1.0) / (POW_ITERS + 1.0);
  EXPECT_LE(std::chrono::duration<double>(rig.clock.now() - rig.start).count(), 10 + longest);
  EXPECT_TRUE(rig.console.texts(Stream::Out).back().starts_with("bench: best wave="));
}

// Without SMs there is no balanced wave and nothing to calibrate: the --wave value runs at full
// length, the first round whole whatever the time.
TEST(BenchTest, WithoutSmsTheGivenWaveRunsAtFullLength) {
  FakeClock clock;
  BenchDevice device(clock, 1, 128, 5s);
  FakeCommandRunner smi;
  smi.fail_to_start();
  RecordingConsole console;
  BenchSettings settings;
  settings.default_wave = 128;
  settings.seconds = 2;
  const BenchKernel kernels[] = {{"plain", 1, device}};
  EXPECT_EQ(run_bench(DeviceInfo{0, 0, "Fake Card"}, kernels, settings, smi, clock, console), 0);
  EXPECT_EQ(console.texts(Stream::Out),
            (Lines{"bench: device=\"Fake Card\" sms=0 resident_threads=0 tpb=128 iters=1000000 seconds_per_run=2 "
                   "compute_capability=? card_default=?",
                   "bench: round=1/5 seconds=5.000 sm_clock=? temp=?",
                   "bench: time up after 1 of 5 rounds: the waves took longer than the calibration estimated",
                   "bench: wave=128 kernel=plain chains/s=25.6 min=25.6 max=25.6 wave_time=5.000s waves=1",
                   "bench: best wave=128 kernel=plain chains/s=25.6; pass --kernel 1 --wave 128"}));
  EXPECT_EQ(device.calls.size(), 2u) << "the discarded wave and the first round";
}

TEST(BenchTest, ADeviceErrorEndsTheBenchWithStatusOne) {
  struct Case {
    const char* name;
    std::size_t fail_at;
    std::string failed;
  };
  // The calibration's waves on plain, of a bench that succeeds.
  std::size_t calibration = 0;
  {
    Rig rig;
    ASSERT_EQ(rig.run(rig.both()), 0);
    while (rig.plain.calls[calibration].iters <= kLongestCalibrationChain) ++calibration;
  }
  const Case cases[] = {
      {"calibration", 0,
       "bench: FAILED: kernel=plain: wave auto: a calibration wave of 8 nonces failed (device error -1)"},
      {"rounds", calibration + 3, "bench: FAILED: wave="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.plain.fail_at = c.fail_at;
    EXPECT_EQ(rig.run(rig.both()), 1);
    const Lines out = rig.console.texts(Stream::Out);
    EXPECT_TRUE(out.back().starts_with(c.failed)) << out.back();
    EXPECT_TRUE(out.back().ends_with("the wave failed (device error -1)") || c.fail_at == 0) << out.back();
    EXPECT_EQ(rig.plain.calls.size(), c.fail_at + 1) << "nothing after the failed wave";
  }

  Rig rig;
  const Result<DeviceInfo> no_device = Error("the device could not be queried (device error -1)");
  EXPECT_EQ(run_bench(no_device, rig.both(), rig.settings, rig.smi, rig.clock, rig.console), 1);
  EXPECT_EQ(rig.console.texts(Stream::Out), Lines{"bench: FAILED: the device could not be queried (device error -1)"});
  EXPECT_TRUE(rig.plain.calls.empty()) << "nothing is ground without the device's figures";
}

TEST(CardReadingsTest, WhatNvidiaSmiPrints) {
  struct Clocks {
    const char* out;
    std::optional<std::uint32_t> mhz, celsius;
  };
  const Clocks clocks[] = {{"1777, 54\n", 1777, 54},          {"1777,54", 1777, 54},
                           {"[N/A], 54\n", std::nullopt, 54}, {"1777, [N/A]", 1777, std::nullopt},
                           {"", std::nullopt, std::nullopt},  {"1777, 54\n1800, 60\n", std::nullopt, std::nullopt}};
  for (const Clocks& c : clocks) {
    const ClockReading r = parse_clock_reading(c.out);
    EXPECT_EQ(r.sm_clock_mhz, c.mhz) << c.out;
    EXPECT_EQ(r.celsius, c.celsius) << c.out;
  }
  struct Capability {
    const char* out;
    std::optional<std::string> text;
  };
  const Capability capabilities[] = {{"8.6\n", "8.6"},    {"12.0", "12.0"},      {"[N/A]", std::nullopt},
                                     {"8", std::nullopt}, {"8.x", std::nullopt}, {"", std::nullopt}};
  for (const Capability& c : capabilities) {
    const auto cc = parse_compute_capability(c.out);
    EXPECT_EQ(cc ? std::optional<std::string>(cc->text()) : std::nullopt, c.text) << c.out;
  }

  FakeCommandRunner smi;
  smi.respond({true, 0, "8.9\n", ""});
  ASSERT_TRUE(query_compute_capability(smi, 3).has_value());
  EXPECT_EQ(smi.calls.at(0).args,
            (std::vector<std::string>{"--query-gpu=compute_cap", "--format=csv,noheader,nounits", "--id=3"}));
  smi.respond({true, 6, "Field \"compute_cap\" is not a valid field to query.\n", ""});  // an older driver
  EXPECT_FALSE(query_compute_capability(smi, 3).has_value());
  smi.fail_to_start();
  EXPECT_FALSE(query_clock_reading(smi, 0).celsius.has_value());
}

}  // namespace
}  // namespace miner::test
