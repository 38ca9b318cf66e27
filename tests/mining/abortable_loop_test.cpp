// The grind loop over a device that counts what it grinds and honours the abort flag: the
// hashrate of the chains ground, and, with --responsive, waves stopped by a pushed tip or by the
// fee slice's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "mining/grind.h"
#include "support/fake_command.h"
#include "tests/mining/fakes.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUser(64, 'b');

// Each wave takes `wave_time` and grinds `ground` of its nonces (the whole wave when 0). An
// abortable wave stops where the abort flag is raised: at once when raised before it starts, at
// its deadline, or at the end of `during` (run halfway through) when that raised it. A stopped
// wave takes the time to its stop and grinds half its nonces.
class CountingDevice final : public GrindDevice {
 public:
  explicit CountingDevice(FakeClock& clock) : clock_(clock) {}

  WaveResult grind(const Hash32&, const Hash32&, std::uint64_t, std::uint32_t, std::uint32_t, std::int32_t) override {
    ADD_FAILURE() << "the grind loop uses the counting entry";
    return DeviceFailed{};
  }

  CountedWave grind_counted(const Hash32&, const Hash32&, std::uint64_t start, std::uint32_t, std::uint32_t count,
                            std::int32_t, const WaveLimits& limits) override {
    starts.push_back(start);
    seen_limits.push_back(limits);
    const std::size_t n = starts.size();
    const std::uint64_t ground = n <= grounds.size() && grounds[n - 1] != 0 ? grounds[n - 1] : count;
    if (limits.abortable && (flag || (limits.deadline && *limits.deadline <= clock_.now()))) return {WaveAborted{}, 0};
    const Clock::Instant end = clock_.now() + wave_time;
    if (limits.abortable && limits.deadline && *limits.deadline < end) {
      clock_.advance(*limits.deadline - clock_.now());
      return {WaveAborted{}, count / 2};
    }
    clock_.advance(wave_time / 2);
    if (during) during(n);
    clock_.advance(wave_time - wave_time / 2);
    if (limits.abortable && flag) return {WaveAborted{}, count / 2};
    return {NothingFound{}, ground};
  }
  void raise_abort() override { flag = true; }
  void clear_abort() override {
    flag = false;
    ++clears;
  }

  std::chrono::nanoseconds wave_time = seconds(3);
  std::vector<std::uint64_t> grounds;       // per wave, 0 = the whole wave
  std::function<void(std::size_t)> during;  // halfway through wave n (from 1)
  std::vector<std::uint64_t> starts;
  std::vector<WaveLimits> seen_limits;
  bool flag = false;
  int clears = 0;

 private:
  FakeClock& clock_;
};

RunConfig config(bool responsive) {
  RunConfig c;
  c.worker = "rig";
  c.wave = 100;
  c.poll_interval = 1000;  // no poll within these tests
  c.responsive = responsive;
  c.mode = PoolMode{"http://127.0.0.1:8090", Address{}, kUser};
  return c;
}

struct Loop {
  explicit Loop(bool responsive)
      : config_(config(responsive)),
        device(clock),
        signal(tip_cell, [this] { device.raise_abort(); }),
        ctx{config_, clock, console, commands, device, work, sink, tip_cell, hashrate_cell, &signal} {
    commands.respond({true, 0, "60\n", ""});
  }
  RunConfig config_;
  FakeClock clock;
  RecordingConsole console;
  FakeCommandRunner commands;
  CountingDevice device;
  FakeWorkSource work;
  RecordingSink sink;
  std::atomic<std::uint64_t> tip_cell{0};
  std::atomic<std::uint64_t> hashrate_cell{0};
  TipSignal signal;
  MiningContext ctx;

  std::vector<std::string> out() const { return console.texts(Stream::Out); }
  // Ends the job after wave `n` by a push the long-poll would make (no abort: at the wave's end).
  void push_after(std::size_t n, std::uint64_t height) {
    device.during = [this, n, height](std::size_t wave) {
      if (wave == n) tip_cell.store(height);
    };
  }
};

MiningJob job_at(std::uint64_t height, bool fee = false, Clock::Instant prepared = {}) {
  MiningJob j;
  j.height = height;
  j.share_target.fill(0xff);
  j.block_target[0] = 0x01;
  j.payout_address_text = kUser;
  j.fee_job = fee;
  j.prepared_at = prepared;
  return j;
}

TEST(CountedGrindLoopTest, HashrateCountsTheChainsGroundInBothModes) {
  for (bool responsive : {false, true}) {
    SCOPED_TRACE(responsive ? "responsive" : "default");
    Loop l(responsive);
    l.device.grounds = {40, 0, 10, 0};  // 40 + 100 + 10 + 100 chains in 12 s
    l.push_after(4, 1);
    GrindState state{1000, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(0)), JobEnd::Abandoned);
    EXPECT_EQ(l.out()[1], "hashrate: 21 H/s worker=rig gpu_temp=60C shares=0");
    EXPECT_EQ(l.hashrate_cell.load(), 21u);
    // Skipped nonces are passed over with the rest of their wave, never ground again.
    EXPECT_EQ(l.device.starts, (std::vector<std::uint64_t>{1000, 1100, 1200, 1300}));
    EXPECT_EQ(state.nonce_cursor, 1400u);
    for (const WaveLimits& limits : l.device.seen_limits) EXPECT_EQ(limits.abortable, responsive);
  }
}

TEST(CountedGrindLoopTest, DefaultModeNeitherAbortsNorClearsTheFlag) {
  Loop l(false);
  l.device.during = [&](std::size_t wave) {
    if (wave == 2) l.signal.publish(8);  // no abort without --responsive: the wave ends whole
  };
  const Clock::Instant prepared = l.clock.now();
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7, true, prepared)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.starts.size(), 2u);
  EXPECT_EQ(l.clock.now() - prepared, seconds(6));
  EXPECT_EQ(state.hashes_since_report, 200u);
  EXPECT_EQ(l.device.clears, 0);
  EXPECT_FALSE(l.device.seen_limits[0].deadline.has_value());
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 8 (push), abandoning stale work");
}

TEST(CountedGrindLoopTest, APushStopsTheWaveAndEndsTheJobWithTheTipLine) {
  Loop l(true);
  l.device.during = [&](std::size_t wave) {
    if (wave == 2) l.signal.publish(8);
  };
  const Clock::Instant start = l.clock.now();
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.starts.size(), 2u);
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 8 (push), abandoning stale work");
  EXPECT_EQ(state.hashes_since_report, 100u);  // the stopped wave's 50 chains are not counted
  EXPECT_EQ(state.nonce_cursor, 200u);
  EXPECT_EQ(l.clock.now() - start, seconds(6));  // the fake stops at the end of `during`
}

TEST(CountedGrindLoopTest, HeightsThatDoNotOutrunTheJobRaiseNothing) {
  Loop l(true);
  l.tip_cell = 7;
  l.device.during = [&](std::size_t wave) {
    if (wave == 1) l.signal.publish(7);  // the height being mined
    if (wave == 2) l.signal.publish(3);  // a lower one is stored, and stops nothing
    if (wave == 3) l.signal.publish(9);
  };
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.starts.size(), 3u);
  EXPECT_EQ(state.hashes_since_report, 200u);
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 9 (push), abandoning stale work");
}

TEST(CountedGrindLoopTest, ATipPublishedBeforeTheJobStartsStopsItsFirstWave) {
  Loop l(true);
  l.device.flag = true;  // left raised by the last job
  l.signal.publish(9);   // while no job is mined: stored only
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.clears, 1);
  EXPECT_EQ(l.device.starts.size(), 1u);  // cleared, raised again at once: stopped before grinding
  EXPECT_EQ(state.hashes_since_report, 0u);
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 9 (push), abandoning stale work");
}

TEST(CountedGrindLoopTest, AnAbortWithoutCauseIsClearedAndTheJobGoesOn) {
  Loop l(true);
  l.device.during = [&](std::size_t wave) {
    if (wave == 1) l.device.raise_abort();  // e.g. a push of the last job arriving late
    if (wave == 3) l.tip_cell = 8;
  };
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.starts, (std::vector<std::uint64_t>{0, 100, 200}));
  EXPECT_EQ(l.device.clears, 2);
  EXPECT_EQ(state.hashes_since_report, 200u);
}

TEST(CountedGrindLoopTest, AFeeJobEndsAtItsDeadline) {
  struct Case {
    const char* what;
    milliseconds fetch;  // before the grind loop starts
    std::size_t waves;   // including the one stopped at the deadline
    std::uint64_t hashes;
  };
  // 1.5 s waves: the default ends the first at 5.0 s after preparing; responsive stops at 4.0 s.
  for (const Case& c : {Case{"deadline mid-wave", milliseconds(500), 3, 200},
                        Case{"deadline passed before the first wave", milliseconds(4500), 1, 0}}) {
    SCOPED_TRACE(c.what);
    Loop l(true);
    l.device.wave_time = milliseconds(1500);
    const Clock::Instant prepared = l.clock.now();
    l.clock.advance(c.fetch);
    GrindState state{0, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(0, true, prepared)), JobEnd::Abandoned);
    EXPECT_EQ(l.device.starts.size(), c.waves);
    EXPECT_EQ(state.hashes_since_report, c.hashes);
    EXPECT_EQ(l.clock.now() - prepared, std::max<Clock::Duration>(seconds(4), c.fetch));
    ASSERT_TRUE(l.device.seen_limits[0].deadline.has_value());
    EXPECT_EQ(*l.device.seen_limits[0].deadline, prepared + seconds(4));
    EXPECT_TRUE(l.work.addresses.empty());
  }
}

}  // namespace
}  // namespace miner::test
