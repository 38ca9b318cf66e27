// The bench over a fake device on a fake clock: the waves it tries, whole waves until the time is
// up, the per-run and best lines, and a failed device ending the run with status 1.
#include "mining/bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/pow.h"
#include "support/fake_device.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Takes `overhead` plus `per_round` for each round of blocks the wave needs over `sms` SMs of
// `tpb`-thread blocks, on the bench's clock; fails the wave numbered `fail_at` when set.
struct TimedDevice : FakeDevice {
  TimedDevice(FakeClock& clock, unsigned sms, std::uint32_t tpb, Clock::Duration overhead, Clock::Duration per_round)
      : FakeDevice(clock) {
    wave_cost = [sms, tpb, overhead, per_round](const WaveCall& call) -> Clock::Duration {
      const std::uint64_t slots = std::uint64_t{sms} * tpb;
      return overhead + per_round * static_cast<long>((call.count + slots - 1) / slots);
    };
  }
};

TEST(BenchTest, CandidateWavesAreTheBalancedMultiplesAndTheDefault) {
  struct Case {
    unsigned sms;
    std::int32_t tpb;
    std::uint32_t default_wave;
    std::vector<std::uint32_t> waves;
  };
  const Case cases[] = {
      {30, 128, 16384, {3840, 7680, 11520, 15360, 16384}},
      {28, 0, 16384, {3584, 7168, 10752, 14336, 16384}},  // tpb below 1 is a 128-thread block
      {32, 128, 16384, {4096, 8192, 12288, 16384}},       // the default is one of the multiples
      {16, 1, 4, {4, 16, 32, 48, 64}},                    // sorted, the default below them
      {0, 128, 16384, {16384}},
      {2'000'000'000, 1024, 16384, {16384}},  // multiples past 32 bits are left out
  };
  for (const Case& c : cases)
    EXPECT_EQ(bench_waves({c.sms, c.sms * 1536, "card"}, c.tpb, c.default_wave), c.waves)
        << c.sms << " SMs, tpb " << c.tpb;
}

TEST(BenchTest, GrindsWholeWavesForTheTimeAndRecommendsTheFastest) {
  FakeClock clock;
  TimedDevice slow(clock, 2, 4, 50ms, 100ms);
  TimedDevice fast(clock, 2, 4, 10ms, 100ms);
  const KernelVariant variants[] = {{"default", slow}, {"lean", fast}};
  RecordingConsole console;
  const int status = run_bench(DeviceInfo{2, 3072, "Fake Card"}, variants, 4, 20, 1, "bench:", clock, console);
  EXPECT_EQ(status, 0);
  const Lines expected = {
      "bench: device=\"Fake Card\" sms=2 resident_threads=3072 tpb=4 iters=1000000 seconds_per_run=1",
      // 150 ms a wave: the seventh ends past the second
      "bench: wave=8 kernel=default chains/s=53.3 wave_time=0.150s waves=7",
      "bench: wave=16 kernel=default chains/s=64.0 wave_time=0.250s waves=4",
      "bench: wave=20 kernel=default chains/s=57.1 wave_time=0.350s waves=3",  // unbalanced: 3 rounds
      "bench: wave=24 kernel=default chains/s=68.6 wave_time=0.350s waves=3",
      "bench: wave=32 kernel=default chains/s=71.1 wave_time=0.450s waves=3",
      "bench: wave=8 kernel=lean chains/s=72.7 wave_time=0.110s waves=10",
      "bench: wave=16 kernel=lean chains/s=76.2 wave_time=0.210s waves=5",
      "bench: wave=20 kernel=lean chains/s=64.5 wave_time=0.310s waves=4",
      "bench: wave=24 kernel=lean chains/s=77.4 wave_time=0.310s waves=4",
      "bench: wave=32 kernel=lean chains/s=78.0 wave_time=0.410s waves=3",
      "bench: best wave=32 kernel=lean chains/s=78.0",
  };
  EXPECT_EQ(console.texts(Stream::Out), expected);
  EXPECT_TRUE(console.texts(Stream::Err).empty());

  // Full-length chains against the zero target, each nonce ground once.
  std::uint64_t next = 0;
  for (const TimedDevice* device : {&slow, &fast}) {
    for (const WaveCall& call : device->calls) {
      EXPECT_EQ(call.target, Hash32{});
      EXPECT_EQ(call.iters, POW_ITERS);
      EXPECT_EQ(call.tpb, 4);
      EXPECT_EQ(call.start_nonce, next);
      next += call.count;
    }
  }
}

TEST(BenchTest, AWaveLongerThanTheTimeStillRunsOnce) {
  FakeClock clock;
  TimedDevice device(clock, 1, 128, 0ms, 5s);
  const KernelVariant variants[] = {{"default", device}};
  RecordingConsole console;
  EXPECT_EQ(run_bench(DeviceInfo{0, 0, "Fake Card"}, variants, 128, 128, 2, "bench:", clock, console), 0);
  EXPECT_EQ(console.texts(Stream::Out).at(1), "bench: wave=128 kernel=default chains/s=25.6 wave_time=5.000s waves=1");
  EXPECT_EQ(device.calls.size(), 1u);
}

TEST(BenchTest, ADeviceErrorEndsTheBenchWithStatusOne) {
  FakeClock clock;
  TimedDevice device(clock, 2, 4, 0ms, 100ms);
  device.fail_at = 12;  // during the second wave size
  const KernelVariant variants[] = {{"default", device}};
  RecordingConsole console;
  EXPECT_EQ(run_bench(DeviceInfo{2, 3072, "Fake Card"}, variants, 4, 8, 1, "bench:", clock, console), 1);
  const Lines out = console.texts(Stream::Out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "bench: wave=8 kernel=default chains/s=80.0 wave_time=0.100s waves=10");
  EXPECT_EQ(out[2], "bench: FAILED: wave=16 kernel=default: the wave failed (device error -1)");
  EXPECT_EQ(device.calls.size(), 13u);

  RecordingConsole query_console;
  const Result<DeviceInfo> no_device = Error("the device could not be queried (device error -1)");
  EXPECT_EQ(run_bench(no_device, variants, 4, 8, 1, "bench:", clock, query_console), 1);
  EXPECT_EQ(query_console.texts(Stream::Out),
            Lines{"bench: FAILED: the device could not be queried (device error -1)"});
  EXPECT_EQ(device.calls.size(), 13u) << "nothing is ground without the device's figures";
}

}  // namespace
}  // namespace miner::test
