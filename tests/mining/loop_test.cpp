// The job loop and the grind loop over fakes: fee routing, waves, hashrate, tips.
#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/pow.h"
#include "mining/jobs.h"
#include "tests/mining/loop_rig.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string& kUser = kRigUser;
const std::string kDevText = "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddd";

RunConfig pool_config() { return rig_pool_config(false); }

struct Loop : LoopRig {
  explicit Loop(RunConfig c = pool_config()) : LoopRig(std::move(c)) { commands.respond({true, 0, "61\n", ""}); }

  std::vector<std::string> out_starting(const std::string& prefix) const {
    std::vector<std::string> r;
    for (const std::string& l : out())
      if (l.rfind(prefix, 0) == 0) r.push_back(l);
    return r;
  }
  // Ends each job after `waves` waves by pushing a higher tip, which the work source then serves.
  void push_tip_every(std::size_t waves) {
    device.on_wave = [this, waves](std::size_t n) {
      if (n % waves != 0) return;
      tip_cell.store(tip_cell.load() + 1);
      work.standing = test::work_at(tip_cell.load());
    };
  }
};

std::shared_ptr<const MiningJob> job_at(std::uint64_t height, bool fee = false, Clock::Instant prepared = {}) {
  const FetchedWork w = test::work_at(height);
  auto shared = std::make_shared<MiningJob>();
  MiningJob& j = *shared;
  j.height = height;
  j.block_target = w.block_target;
  j.share_target = w.share_target;
  j.payout_address_text = kUser;
  j.fee_job = fee;
  j.prepared_at = prepared;
  return shared;
}

TEST(JobLoopTest, FeeRoutingByBookedTime) {
  Loop l;
  // Each job lasts one 2 s wave: the tip moves after every wave.
  l.device.wave_time = seconds(2);
  l.push_tip_every(1);
  l.work.standing = test::work_at(0);
  l.work.script.push_back(test::work_at(0));
  JobLoop loop(l.ctx, 0, kDevText);

  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // 2 s booked: still warming up
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // 4 s booked
  EXPECT_EQ(l.work.addresses, (std::vector<std::string>{kUser, kUser}));
  EXPECT_TRUE(l.out_starting("dev-fee").empty());

  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // 4 s > 3 s and 0.16 > 0: a fee job
  EXPECT_EQ(l.work.addresses.back(), kDevText);
  EXPECT_EQ(l.out_starting("dev-fee"),
            (std::vector<std::string>{"dev-fee: this job \u2192 dev address (0.0% of 4s so far)"}));
  EXPECT_DOUBLE_EQ(loop.fee_book().fee_job_secs(), 2.0);
  EXPECT_DOUBLE_EQ(loop.fee_book().total_job_secs(), 6.0);
}

TEST(JobLoopTest, FailedFeeFetchBooksNothingAndRetriesAsFee) {
  Loop l;
  l.device.wave_time = seconds(4);
  l.push_tip_every(1);
  l.work.standing = test::work_at(0);
  JobLoop loop(l.ctx, 0, kDevText);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // a 4 s user job
  l.work.script.push_back(Error("connection refused").context("GET http://x/pool/work failed"));
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // fee job, fetch fails
  EXPECT_EQ(l.err().back(),
            "fetch_work error: GET http://x/pool/work failed: connection refused \u2014 retrying in 5s");
  EXPECT_EQ(l.clock.sleeps.back(), seconds(5));
  EXPECT_DOUBLE_EQ(loop.fee_book().total_job_secs(), 4.0);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // fee job again, with a new fee line
  EXPECT_EQ(l.out_starting("dev-fee").size(), 2u);
  EXPECT_EQ(l.work.addresses, (std::vector<std::string>{kUser, kDevText, kDevText}));
  EXPECT_DOUBLE_EQ(loop.fee_book().fee_job_secs(), 4.0);
}

TEST(JobLoopTest, SoloNeverRoutesFees) {
  RunConfig solo = pool_config();
  solo.mode = SoloMode{"http://node"};
  Loop l(solo);
  l.device.wave_time = seconds(5);  // each wave is followed by a poll that finds a new height
  EXPECT_EQ(fee_address_for(l.config, kDevText + "a3a0b7a1"), std::nullopt);
  JobLoop loop(l.ctx, 0, fee_address_for(l.config, kDevText + "a3a0b7a1"));
  l.work.script = {test::work_at(1), test::work_at(2), test::work_at(3), test::work_at(4)};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(loop.run_cycle(), std::nullopt);
  EXPECT_TRUE(l.out_starting("dev-fee").empty());
}

TEST(JobLoopTest, FeeAddressFromBuildSetting) {
  const RunConfig pool = pool_config();
  EXPECT_EQ(fee_address_for(pool, kDevText + "a3a0b7a1"), kDevText);
  EXPECT_EQ(fee_address_for(pool, kDevText + "a3a0b7a2"), std::nullopt);  // bad checksum: fee off
}

TEST(JobLoopTest, MiningInputFromBatch) {
  Loop l;
  l.push_tip_every(1);
  FetchedWork w = test::work_at(7);
  w.batch.prev_corvane.fill(9);
  w.batch.timestamp = 1234;
  l.work.script.push_back(w);
  JobLoop loop(l.ctx, 0, std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  // No transactions, coinbase or state root: the chaining value is prev_corvane itself.
  const Hash32 expected =
      compute_mining_input(w.batch.prev_header_hash, w.batch.prev_corvane, w.batch.state_root, 1234, w.batch.target);
  ASSERT_FALSE(l.device.calls.empty());
  EXPECT_EQ(l.device.calls[0].mining_input, expected);
  EXPECT_EQ(l.device.calls[0].target, w.share_target);
  EXPECT_EQ(l.out()[0], "new work: height=7 block_target=" + encode_hex(w.block_target) +
                            " share_target=" + encode_hex(w.share_target) + " mining_input=" + encode_hex(expected));
}

TEST(GrindLoopTest, FirstHashrateLineCountsAcrossJobs) {
  Loop l;
  l.push_tip_every(2);  // 3 s waves; each job ends after two
  l.work.standing = test::work_at(0);
  JobLoop loop(l.ctx, 1000, std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // waves end at 3 s and 6 s
  EXPECT_TRUE(l.out_starting("hashrate").empty());
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // 9 s: no line yet; 12 s: 4 waves of 100 in 12 s
  EXPECT_EQ(l.out_starting("hashrate"),
            (std::vector<std::string>{"hashrate: 33 H/s worker=rig gpu_temp=61C shares=0"}));
  EXPECT_EQ(l.hashrate_cell.load(), 33u);
  std::vector<std::uint64_t> starts;
  for (const auto& c : l.device.calls) starts.push_back(c.start_nonce);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{1000, 1100, 1200, 1300}));
}

TEST(GrindLoopTest, WorkerFromTheCommandLineIsShownEscaped) {
  RunConfig config = pool_config();
  config.worker = "rig\n\x1b[2J";
  Loop l(config);
  l.push_tip_every(4);
  l.work.standing = test::work_at(0);
  JobLoop loop(l.ctx, 1000, std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  EXPECT_EQ(l.out_starting("hashrate"),
            (std::vector<std::string>{"hashrate: 33 H/s worker=rig\\n\\x1b[2J gpu_temp=61C shares=0"}));
}

TEST(GrindLoopTest, SharesCountPerJobAndUnknownTemperatureShowsQuestionMark) {
  Loop l;
  l.commands.respond({true, 0, "N/A\n", ""});
  l.device.wave_time = seconds(10);
  Hash32 share_only{};
  share_only[0] = 0x80;  // below the share target, above the block target
  l.device.script = {NonceFound{5, share_only}, NonceFound{6, share_only}, NothingFound{}, NonceFound{7, share_only}};
  l.push_tip_every(2);
  l.work.standing = test::work_at(0);
  JobLoop loop(l.ctx, 0, std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  // The report of a wave comes before that wave's share is counted.
  EXPECT_EQ(l.out_starting("hashrate"), (std::vector<std::string>{
                                            "hashrate: 10 H/s worker=rig gpu_temp=?C shares=0",
                                            "hashrate: 10 H/s worker=rig gpu_temp=?C shares=1",
                                            "hashrate: 10 H/s worker=rig gpu_temp=?C shares=0",
                                            "hashrate: 10 H/s worker=rig gpu_temp=?C shares=0",
                                        }));
  EXPECT_EQ(l.sink.shares.size(), 3u);
  EXPECT_TRUE(l.sink.blocks.empty());
}

TEST(GrindLoopTest, FailedWaveKeepsItsStartNonce) {
  Loop l;
  l.config.poll_interval = 100;
  l.device.script = {DeviceFailed{-1}, NothingFound{}};
  l.push_tip_every(2);
  GrindState state{500, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(0)), JobEnd::Abandoned);
  ASSERT_EQ(l.device.calls.size(), 2u);
  EXPECT_EQ(l.device.calls[0].start_nonce, 500u);
  EXPECT_EQ(l.device.calls[1].start_nonce, 500u);
  EXPECT_EQ(state.nonce_cursor, 600u);
  EXPECT_EQ(state.hashes_since_report, 100u);
  EXPECT_EQ(l.err(), (std::vector<std::string>{"grind_wave error: gpu_grind CUDA error (rc=-1)"}));
  EXPECT_EQ(l.clock.sleeps, (std::vector<FakeClock::Duration>{seconds(2)}));
}

TEST(GrindLoopTest, FeeJobCutAtFirstWaveEndingAfterFourSeconds) {
  Loop l;
  l.device.wave_time = milliseconds(1500);
  const Clock::Instant prepared = l.clock.now() - milliseconds(500);  // the fetch took 0.5 s
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(0, true, prepared)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.calls.size(), 3u);   // 2.0 s, 3.5 s, then 5.0 s > 4.0 s
  EXPECT_TRUE(l.work.addresses.empty());  // a poll interval of 5 s never came due
}

TEST(GrindLoopTest, TipRules) {
  {  // a pushed height equal to the job's does not abandon; a higher one does
    Loop l;
    l.tip_cell = 7;
    l.device.on_wave = [&](std::size_t n) {
      if (n == 3) l.tip_cell = 8;
    };
    GrindState state{0, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
    EXPECT_EQ(l.device.calls.size(), 3u);
    EXPECT_EQ(l.out().back(), "tip moved 7 -> 8 (push), abandoning stale work");
  }
  {  // polls every interval; the same height goes on, a lower height abandons
    Loop l;
    l.device.wave_time = seconds(2);
    l.work.script = {test::work_at(7), test::work_at(6)};
    GrindState state{0, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
    EXPECT_EQ(l.device.calls.size(), 6u);  // polls after the waves ending at 6 s and 12 s
    EXPECT_EQ(l.work.addresses, (std::vector<std::string>{kUser, kUser}));
    EXPECT_EQ(l.out().back(), "tip moved 7 -> 6, abandoning stale work");
  }
  {  // a failed poll is reported and grinding goes on
    Loop l;
    l.device.wave_time = seconds(5);
    l.work.script = {Error("timeout").context("GET u failed"), test::work_at(9)};
    GrindState state{0, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
    EXPECT_EQ(l.err(), (std::vector<std::string>{"poll error (still grinding): GET u failed: timeout"}));
    EXPECT_EQ(l.device.calls.size(), 2u);
  }
}

TEST(GrindLoopTest, SoloIgnoresPushAndDropsNonBlockResults) {
  RunConfig solo = pool_config();
  solo.mode = SoloMode{"http://node"};
  solo.poll_interval = 1;
  Loop l(solo);
  Hash32 above_block{};
  above_block[0] = 0x80;
  l.device.script = {NonceFound{3, above_block}};
  l.work.script = {test::work_at(4), test::work_at(5)};
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(4)), JobEnd::Abandoned);
  EXPECT_TRUE(l.sink.shares.empty());
  EXPECT_EQ(l.device.calls.size(), 2u);
}

TEST(GrindLoopTest, BlockEndsJob) {
  Loop l;
  Hash32 low{};
  low[1] = 0x01;  // below the block target 0x01..
  l.device.script = {NonceFound{42, low}};
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(3)), JobEnd::Block);
  ASSERT_EQ(l.sink.blocks.size(), 1u);
  EXPECT_EQ(l.sink.blocks[0].nonce, 42u);
  EXPECT_TRUE(l.sink.shares.empty());
}

TEST(GrindLoopTest, ThermalGuardBeforeEveryWave) {
  Loop l;
  l.config.temp_max = 69;
  l.commands.respond({true, 0, "69\n", ""});
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(0)), JobEnd::ThermalCutoff);
  EXPECT_TRUE(l.device.calls.empty());
  EXPECT_EQ(l.err().back(), "THERMAL CUTOFF: GPU 69C >= 69C \u2014 stopping miner (exit 75).");
}

CommandOutput reading(const std::string& text) { return {true, 0, text + "\n", ""}; }

TEST(GrindLoopTest, PausesOnHeatWhenAResumeLevelIsSetAndResumesWithFreshWork) {
  Loop l;
  l.config.temp_max = 69;
  l.config.temp_resume = 60;
  l.hashrate_cell = 1234;
  // Hot before the first wave; then still hot, unreadable, a failed tool, 61, and at last 60.
  for (const char* t : {"70", "75", "n/a"}) l.commands.queued.push_back(reading(t));
  l.commands.queued.push_back({true, 9, "58\n", ""});
  for (const char* t : {"61", "60"}) l.commands.queued.push_back(reading(t));
  GrindState state{0, 0, l.clock.now()};
  const Clock::Instant before = l.clock.now();
  EXPECT_EQ(grind_job(l.ctx, state, job_at(4)), JobEnd::Abandoned);
  EXPECT_TRUE(l.device.calls.empty());
  EXPECT_EQ(l.err(), (std::vector<std::string>{"thermal pause: gpu 0 at 70C (limit 69C), resuming at 60C",
                                               "thermal resume: gpu 0 at 60C"}));
  EXPECT_EQ(l.hashrate_cell.load(), 0u);  // what the heartbeat reports while paused
  // The pause told to the run's events from the first hot reading to the one at the resume level.
  std::vector<std::string> calls = l.events.calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"temperature", "thermal pause", "temperature", "temperature",
                                             "temperature", "temperature", "temperature", "thermal resume"}));
  EXPECT_EQ(l.clock.sleeps, std::vector<Clock::Duration>(5, seconds(2)));
  EXPECT_EQ(state.paused, seconds(10));
  EXPECT_EQ(state.last_report, before + seconds(10));  // the next hashrate line counts from here
}

TEST(GrindLoopTest, PausedTimeIsNotBookedAndMiningGoesOnAfterIt) {
  Loop l;
  l.config.temp_max = 69;
  l.config.temp_resume = 50;
  l.device.wave_time = seconds(3);
  l.push_tip_every(1);
  l.work.standing = test::work_at(0);
  l.commands.respond(reading("40"));
  l.commands.queued.push_back(reading("69"));  // hot before the first wave, cool 2 s later
  l.commands.queued.push_back(reading("50"));
  JobLoop loop(l.ctx, 0, kDevText);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // paused and cooled: no exit, nothing ground
  EXPECT_TRUE(l.device.calls.empty());
  EXPECT_DOUBLE_EQ(loop.fee_book().total_job_secs(), 0.0);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // fresh work, one 3 s wave
  EXPECT_EQ(l.device.calls.size(), 1u);
  EXPECT_EQ(l.out_starting("new work: ").size(), 2u);
  EXPECT_DOUBLE_EQ(loop.fee_book().total_job_secs(), 3.0);
}

}  // namespace
}  // namespace miner::test
