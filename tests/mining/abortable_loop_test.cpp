// The grind loop over a device that counts what it grinds and honours the abort flag: the
// hashrate of the chains ground, and, with --responsive, waves stopped by a pushed tip or by the
// fee slice's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "mining/grind.h"
#include "tests/mining/loop_rig.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUser(64, 'b');

RunConfig loop_config(bool responsive) {
  RunConfig c;
  c.worker = "rig";
  c.wave = 100;
  c.poll_interval = 1000;  // no poll within these tests
  c.responsive = responsive;
  c.mode = PoolMode{"http://127.0.0.1:8090", Address{}, kUser};
  return c;
}

struct Loop : LoopRig {
  explicit Loop(bool responsive) : LoopRig(loop_config(responsive)) {
    commands.respond({true, 0, "60\n", ""});
    temperature.read_now();  // the first reading, taken before the first wave with --responsive
  }

  std::vector<std::uint64_t> starts() const {
    std::vector<std::uint64_t> r;
    for (const WaveCall& c : device.calls) r.push_back(c.start_nonce);
    return r;
  }
  const WaveLimits& limits(std::size_t wave) const { return *device.calls.at(wave).limits; }

  // Ends the job after wave `n` by a push the long-poll would make (no abort: at the wave's end).
  void push_after(std::size_t n, std::uint64_t height) {
    device.during = [this, n, height](std::size_t wave) {
      if (wave == n) tip_cell.store(height);
    };
  }
};

std::shared_ptr<const MiningJob> job_at(std::uint64_t height, bool fee = false, Clock::Instant prepared = {}) {
  auto shared = std::make_shared<MiningJob>();
  MiningJob& j = *shared;
  j.height = height;
  j.share_target.fill(0xff);
  j.block_target[0] = 0x01;
  j.payout_address_text = kUser;
  j.fee_job = fee;
  j.prepared_at = prepared;
  return shared;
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
    EXPECT_EQ(l.starts(), (std::vector<std::uint64_t>{1000, 1100, 1200, 1300}));
    EXPECT_EQ(state.nonce_cursor, 1400u);
    for (const WaveCall& c : l.device.calls) EXPECT_EQ(c.limits->abortable, responsive);
  }
}

TEST(CountedGrindLoopTest, DefaultModeNeitherAbortsNorClearsTheFlag) {
  Loop l(false);
  l.device.during = [&](std::size_t wave) {
    if (wave == 2) l.tip.publish(8);  // no abort without --responsive: the wave ends whole
  };
  const Clock::Instant prepared = l.clock.now();
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7, true, prepared)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.calls.size(), 2u);
  EXPECT_EQ(l.clock.now() - prepared, seconds(6));
  EXPECT_EQ(state.hashes_since_report, 200u);
  EXPECT_EQ(l.device.clears, 0);
  EXPECT_FALSE(l.limits(0).deadline.has_value());
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 8 (push), abandoning stale work");
}

TEST(CountedGrindLoopTest, APushStopsTheWaveAndEndsTheJobWithTheTipLine) {
  Loop l(true);
  l.device.during = [&](std::size_t wave) {
    if (wave == 2) l.tip.publish(8);
  };
  const Clock::Instant start = l.clock.now();
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.calls.size(), 2u);
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 8 (push), abandoning stale work");
  EXPECT_EQ(state.hashes_since_report, 100u);  // the stopped wave's 50 chains are not counted
  EXPECT_EQ(state.nonce_cursor, 200u);
  EXPECT_EQ(l.clock.now() - start, seconds(6));  // the fake stops at the end of `during`
}

TEST(CountedGrindLoopTest, HeightsThatDoNotOutrunTheJobRaiseNothing) {
  Loop l(true);
  l.tip_cell = 7;
  l.device.during = [&](std::size_t wave) {
    if (wave == 1) l.tip.publish(7);  // the height being mined
    if (wave == 2) l.tip.publish(3);  // a lower one is stored, and stops nothing
    if (wave == 3) l.tip.publish(9);
  };
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.calls.size(), 3u);
  EXPECT_EQ(state.hashes_since_report, 200u);
  EXPECT_EQ(l.out().back(), "tip moved 7 -> 9 (push), abandoning stale work");
}

TEST(CountedGrindLoopTest, ATipPublishedBeforeTheJobStartsStopsItsFirstWave) {
  Loop l(true);
  l.device.flag = true;  // left raised by the last job
  l.tip.publish(9);      // while no job is mined: stored only
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
  EXPECT_EQ(l.device.clears, 1);
  EXPECT_EQ(l.device.calls.size(), 1u);  // cleared, raised again at once: stopped before grinding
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
  EXPECT_EQ(l.starts(), (std::vector<std::uint64_t>{0, 100, 200}));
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
    EXPECT_EQ(l.device.calls.size(), c.waves);
    EXPECT_EQ(state.hashes_since_report, c.hashes);
    EXPECT_EQ(l.clock.now() - prepared, std::max<Clock::Duration>(seconds(4), c.fetch));
    ASSERT_TRUE(l.limits(0).deadline.has_value());
    EXPECT_EQ(*l.limits(0).deadline, prepared + seconds(4));
    EXPECT_TRUE(l.work.addresses.empty());
  }
}

// What the loop tells the run's events in either mode: each wave's launch and end, and a result
// once it has been handed on (sent by the default mode, queued by --responsive), and a stop
// requested meanwhile ends the job after the wave in flight.
TEST(CountedGrindLoopTest, EventsOfEachWaveAndAStopInBothModes) {
  for (bool responsive : {false, true}) {
    SCOPED_TRACE(responsive ? "responsive" : "default");
    Loop l(responsive);
    Hash32 share_hash;
    share_hash.fill(0xfe);  // meets the share target, not the block target
    l.device.script = {NonceFound{77, share_hash}};
    StopSignal stop;
    l.ctx.stop = &stop;
    l.device.during = [&](std::size_t wave) {
      if (wave == 2) stop.request();
    };
    GrindState state{0, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(0)), JobEnd::Stopped);
    EXPECT_EQ(l.device.calls.size(), 2u);
    std::vector<std::string> calls;
    for (const std::string& c : l.events.calls())
      if (c != "temperature" && c.rfind("waiting ", 0) != 0) calls.push_back(c);
    const std::vector<std::string> sent = {"wave launched", "wave ended",    "share sent",
                                           "result 0/77",   "wave launched", "wave ended"};
    const std::vector<std::string> queued = {"wave launched", "wave ended", "result 0/77", "wave launched",
                                             "wave ended"};
    EXPECT_EQ(calls, responsive ? queued : sent);
    EXPECT_EQ(l.sink.shares.size(), responsive ? 0u : 1u);
    EXPECT_EQ(l.submissions.unsent(), responsive ? 1u : 0u);
  }
}

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// With --responsive a wave hands on every result it kept, blocks first, each kind in nonce order,
// and a block among them ends the job after all are queued; the default mode keeps one per wave.
TEST(CountedGrindLoopTest, EveryKeptResultIsHandedOnWithResponsive) {
  for (bool responsive : {false, true}) {
    SCOPED_TRACE(responsive ? "responsive" : "default");
    Loop l(responsive);
    // job_at's block target is 0x01...: a hash of 0x00... is a block, 0xfe... a share.
    l.device.collected = {{{3, filled(0xfe)}, {5, filled(0x00)}, {9, filled(0xfe)}}};
    l.device.script = {NonceFound{3, filled(0xfe)}};
    if (!responsive) l.push_after(1, 8);  // ends the default mode's job after its one share
    GrindState state{0, 0, l.clock.now()};
    const JobEnd end = grind_job(l.ctx, state, job_at(7));
    EXPECT_EQ(l.limits(0).max_results, responsive ? kMaxWaveResults : 1u);
    if (!responsive) {
      EXPECT_EQ(end, JobEnd::Abandoned);  // its one share, then the push ends the job
      EXPECT_EQ(l.sink.shares.size(), 1u);
      continue;
    }
    EXPECT_EQ(end, JobEnd::Block);
    std::vector<std::string> handed;
    for (const std::string& c : l.events.calls())
      if (c.rfind("result ", 0) == 0 || c.rfind("block ", 0) == 0) handed.push_back(c);
    EXPECT_EQ(handed, (std::vector<std::string>{"block 7/5", "result 7/3", "result 7/9"}));
    EXPECT_EQ(l.submissions.unsent(), 3u);
    ASSERT_TRUE(l.submissions.send_next(l.sink));  // blocks first
    EXPECT_EQ(l.sink.blocks.size(), 1u);
  }
}

// Shares refused three in a row end the job with one line, in both modes, and the next job starts
// from fresh work; one accepted share in between starts the count again.
TEST(CountedGrindLoopTest, ThreeRefusedSharesInARowFetchFreshWork) {
  for (bool responsive : {false, true}) {
    SCOPED_TRACE(responsive ? "responsive" : "default");
    Loop l(responsive);
    Hash32 share_hash = filled(0xfe);
    for (std::uint64_t n = 0; n < 8; ++n) l.device.script.push_back(NonceFound{n, share_hash});
    // The pool refuses the first two, accepts one, then refuses the rest.
    std::vector<SubmitOutcome> answers = {SubmitOutcome::from(HttpResponse{409, "stale"}),
                                          SubmitOutcome::from(HttpResponse{409, "stale"}),
                                          SubmitOutcome::from(HttpResponse{200, "ok"})};
    std::size_t answered = 0;
    l.device.on_wave = [&](std::size_t) {
      if (!responsive) return;
      while (l.submissions.unsent() > 0) {  // the submission thread, stepped by hand
        l.sink.share_answer =
            answered < answers.size() ? answers[answered] : SubmitOutcome::from(HttpResponse{500, ""});
        ++answered;
        ASSERT_TRUE(l.submissions.send_next(l.sink));
      }
    };
    if (!responsive) {
      // Each share is answered at once, before the next wave.
      l.device.on_wave = [&](std::size_t wave) {
        l.sink.share_answer =
            wave - 1 < answers.size() ? answers[wave - 1] : SubmitOutcome::from(HttpResponse{500, ""});
      };
    }
    GrindState state{0, 0, l.clock.now()};
    EXPECT_EQ(grind_job(l.ctx, state, job_at(7)), JobEnd::Abandoned);
    // 409, 409, 200, then 500 three times: the job ends once the sixth share is answered, after its
    // wave by default, one wave later with --responsive (its submission thread answers meanwhile).
    EXPECT_EQ(l.device.calls.size(), responsive ? 7u : 6u);
    EXPECT_EQ(l.console.texts(Stream::Err),
              (std::vector<std::string>{
                  "shares refused: 3 in a row (last status 500 Internal Server Error); fetching fresh work"}));
  }
}

}  // namespace
}  // namespace miner::test
