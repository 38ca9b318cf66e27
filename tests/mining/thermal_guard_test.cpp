// The thermal guard's decision on the last reading, its two lines, and the default mode's host
// with a tool that runs past its time limit.
#include "mining/thermal_guard.h"

#include <gtest/gtest.h>

#include "mining/grind.h"
#include "tests/mining/loop_rig.h"

namespace miner::test {
namespace {

using std::chrono::seconds;

const std::string kBlindOnTimeOut =
    "thermal guard: no temperature for gpu 0 (run nvidia-smi: ran longer than 5000 ms); mining unguarded";

CommandOutput reading(const std::string& text) { return {true, 0, text + "\n", ""}; }

TimedReading good(std::uint32_t celsius, Clock::Instant at) { return {{celsius, "", false}, at}; }
TimedReading failed(std::string why, Clock::Instant at) { return {{std::nullopt, std::move(why), false}, at}; }

struct Guard {
  explicit Guard(std::uint32_t temp_max) {
    config.temp_max = temp_max;
    config.gpu_index = 2;
  }
  RunConfig config;
  FakeClock clock;
  RecordingConsole console;
  ThermalGuard guard{config, clock, console};
};

TEST(ThermalGuardTest, DecidesOnAFreshReadingAndTellsEachBlindSpellOnce) {
  Guard g(80);
  const Clock::Instant start = g.clock.now();
  EXPECT_EQ(g.guard.decide_on(std::nullopt), std::nullopt);  // the first reading is on its way
  EXPECT_EQ(g.guard.decide_on(good(60, start)), 60u);
  g.clock.advance(seconds(9));
  EXPECT_EQ(g.guard.decide_on(good(60, start)), 60u);  // 9 s old: still fresh
  g.clock.advance(seconds(1));
  EXPECT_EQ(g.guard.decide_on(good(60, start)), std::nullopt);  // 10 s old: blind
  g.clock.advance(seconds(5));
  EXPECT_EQ(g.guard.decide_on(good(60, start)), std::nullopt);
  EXPECT_EQ(g.guard.decide_on(failed("nvidia-smi exited with status 9", g.clock.now())), std::nullopt);
  EXPECT_EQ(g.guard.decide_on(good(85, g.clock.now())), 85u);
  EXPECT_EQ(g.guard.decide_on(good(84, g.clock.now())), 84u);
  // Output of outside origin, escaped on the console line.
  EXPECT_EQ(g.guard.decide_on(failed("nvidia-smi printed no temperature: \"\x1b[2J\nhot\"", g.clock.now())),
            std::nullopt);
  EXPECT_EQ(g.console.texts(Stream::Err),
            (std::vector<std::string>{
                "thermal guard: no temperature for gpu 2 (last reading 10s old); mining unguarded",
                "thermal guard: temperature for gpu 2 is back (85C); guarded again",
                "thermal guard: no temperature for gpu 2 (nvidia-smi printed no temperature: \"\\x1b[2J\\nhot\"); "
                "mining unguarded",
            }));
  EXPECT_TRUE(g.console.texts(Stream::Out).empty());
}

TEST(ThermalGuardTest, WithoutALimitItDecidesNothingAndSaysNothing) {
  Guard g(0);
  EXPECT_EQ(g.guard.decide_on(good(60, g.clock.now())), std::nullopt);
  EXPECT_EQ(g.guard.decide_on(failed("nvidia-smi exited with status 9", g.clock.now())), std::nullopt);
  EXPECT_TRUE(g.console.lines.empty());
}

// The default mode, with the temperature thread's readings taken by the test (temperature.read_now())
// and a tool whose runs each cost the caller its 5 s limit on the clock.
struct Inline : LoopRig {
  Inline() : LoopRig(rig_pool_config(false)) {
    device.wave_time = seconds(1);
    work.standing = work_at(4);  // the polls find the job's height
    commands.time_out(&clock);
  }
};

std::shared_ptr<const MiningJob> job() {
  auto j = std::make_shared<MiningJob>();
  j->height = 4;
  j->payout_address_text = kRigUser;
  return j;
}

TEST(InlineHostTest, AToolPastItsTimeLimitHoldsUpOneWaveThenIsReadOffTheGrindingThread) {
  Inline l;
  l.config.temp_max = 80;
  l.device.on_wave = [&](std::size_t wave) {
    if (wave == 2) {  // the tool answers again; the thread's next reading
      l.commands.respond(reading("70"));
      l.temperature.read_now();
    }
    if (wave == 14) {  // no reading since the one after wave 2, 12 s ago; this one is hot
      l.commands.respond(reading("85"));
      l.temperature.read_now();
    }
  };
  const Clock::Instant start = l.clock.now();
  GrindState state{0, 0, start};
  EXPECT_EQ(grind_job(l.ctx, state, job()), JobEnd::ThermalCutoff);
  EXPECT_EQ(l.device.calls.size(), 14u);
  EXPECT_EQ(l.clock.now() - start, seconds(5) + 14 * seconds(1));  // one time limit, then the waves alone
  EXPECT_EQ(l.reads.starts, 1);
  EXPECT_EQ(l.commands.calls.size(), 3u);  // the guard's first run, then the thread's two readings
  // Waves 1 and 2 unguarded; 3 to 12 on the reading of 70 (at most 9 s old); 13 and 14 on none
  // (10 s and more); then 85, fresh.
  EXPECT_EQ(l.err(), (std::vector<std::string>{
                         kBlindOnTimeOut,
                         "thermal guard: temperature for gpu 0 is back (70C); guarded again",
                         "thermal guard: no temperature for gpu 0 (last reading 10s old); mining unguarded",
                         "thermal guard: temperature for gpu 0 is back (85C); guarded again",
                         "THERMAL CUTOFF: GPU 85C >= 80C \u2014 stopping miner (exit 75).",
                     }));
  ASSERT_GE(l.out().size(), 2u);
  EXPECT_EQ(l.out()[1], "hashrate: 50 H/s worker=rig gpu_temp=70C shares=0");  // the thread's reading
}

TEST(InlineHostTest, WithoutALimitATimedOutToolChangesNoLineButIsReadOffTheGrindingThread) {
  Inline l;
  l.device.on_wave = [&](std::size_t wave) {
    if (wave == 30) l.tip_cell.store(5);  // ends the job
  };
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job()), JobEnd::Abandoned);
  EXPECT_EQ(l.reads.starts, 1);
  EXPECT_EQ(l.commands.calls.size(), 1u);  // the first of the three hashrate lines' readings only
  EXPECT_TRUE(l.err().empty());
  std::vector<std::string> rates;
  for (const std::string& line : l.out())
    if (line.starts_with("hashrate: ")) rates.push_back(line);
  EXPECT_EQ(rates, std::vector<std::string>(3, "hashrate: 100 H/s worker=rig gpu_temp=?C shares=0"));
}

TEST(InlineHostTest, AWorkingToolIsRunBeforeEveryWaveAsBefore) {
  Inline l;
  l.config.temp_max = 80;
  l.commands.respond(reading("60"));
  l.device.on_wave = [&](std::size_t wave) {
    if (wave == 3) l.tip_cell.store(5);
  };
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job()), JobEnd::Abandoned);
  EXPECT_EQ(l.commands.calls.size(), 3u);
  EXPECT_EQ(l.reads.starts, 0);
  EXPECT_TRUE(l.err().empty());
}

}  // namespace
}  // namespace miner::test
