// The run's events as the real producers send them and the recorder counts them: a block's end is
// what its sending returned, in both modes, whatever other requests were answered meanwhile; and
// each outcome lands in the figures, the reachability lines and the wave watch.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "mining/inline_host.h"
#include "mining/run_recorder.h"
#include "mining/submission_queue.h"
#include "mining/submit.h"
#include "mining/work_source.h"
#include "support/fake_command.h"
#include "support/fake_http.h"

namespace miner::test {
namespace {

using Reply = FakeHttpClient::Reply;

constexpr std::array<std::uint8_t, 32> kSeed{1};
constexpr std::array<std::uint8_t, 17> kDomain{'d'};
const std::string kAddr(64, 'e');

// One run's recorder over the real figures, with the real work source and result sink on
// scripted clients.
struct Recorded {
  Recorded() {
    config.worker = "w1";
    config.mode = PoolMode{"http://pool:8090/", Address{}, kAddr};
    job->height = 12;
    job->payout_address_text = kAddr;
  }
  RunConfig config;
  FakeClock clock;
  RecordingConsole console;
  std::atomic<std::uint64_t> hashrate{0};
  MinerStats stats{{0, "w1", "default", 100, 80}, clock, hashrate};
  WaveWatch waves;
  PoolReachability reachability{console, clock, true};
  RunRecorder events{stats, waves, reachability, nullptr};
  FakeHttpClient fetch_client, submit_client, block_client;
  PoolSigner signer{kSeed, kDomain};
  HttpWorkSource work{config, fetch_client, signer, events};
  HttpResultSink sink{config, submit_client, block_client, signer, console, clock, events};
  std::shared_ptr<MiningJob> job = std::make_shared<MiningJob>();

  std::vector<std::string> out() const { return console.texts(Stream::Out); }
};

// How each mode hands a block to its sending: the default mode on the grinding thread through its
// inline host, once; --responsive through the queue that the submission thread empties, which keeps
// a block without an answer until its height is passed. How such a block ends in each.
struct Mode {
  const char* name;
  std::function<void(Recorded&)> send_block;
  std::uint64_t failed, given_up;
};
const Mode kModes[] = {
    {"default",
     [](Recorded& r) {
       FakeCommandRunner commands;
       Thermometer thermometer(commands, 0, r.events);
       TemperatureWatch watch(thermometer, r.clock);
       TemperatureThread reads(watch, r.clock, kGuardedTemperaturePeriod, r.console);
       InlineHost host(r.config, r.clock, r.console, r.work, r.sink, r.events, thermometer, watch, reads);
       host.submit_block(r.job, 5, Hash32{});
     },
     1, 0},
    {"responsive",
     [](Recorded& r) {
       SubmissionQueue queue(r.clock, r.console, r.events, nullptr);
       queue.push_block(*r.job, 5, Hash32{});
       std::thread submission([&] {
         ASSERT_TRUE(queue.send_next(r.sink));
         EXPECT_EQ(queue.unsent(), 1u);  // kept for another attempt
         queue.job_started(r.job->height + 1);
         ASSERT_TRUE(queue.send_next(r.sink));  // stale now: given up without a request
       });
       submission.join();
       EXPECT_EQ(queue.unsent(), 0u);
     },
     0, 1},
};

TEST(RunEventsTest, ABlockWithoutAnAnswerIsLostWhileAnotherRequestIsAnswered) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Recorded r;
    r.block_client.set_reply("/pool/submit", Reply::transport_failure("Couldn't connect to server"));
    r.fetch_client.set_reply("/pool/work", Reply::status(503, "busy"));
    // Between the block's first and second attempt another thread's fetch is answered.
    int attempts = 0;
    r.block_client.on_request = [&](const RecordedRequest&) {
      if (++attempts == 2) std::thread([&] { (void)r.work.fetch(kAddr); }).join();
    };
    r.events.result_found(*r.job, 5, Hash32{}, ResultKind::Block);
    mode.send_block(r);
    EXPECT_EQ(attempts, 3);
    r.events.pool_request(true);  // the pool answers again: the outage line counts what it lost

    const MinerFigures f = r.stats.snapshot();
    EXPECT_EQ(f.blocks_found, 1u);
    EXPECT_EQ(f.blocks_failed, mode.failed);
    EXPECT_EQ(f.blocks_given_up, mode.given_up);
    EXPECT_EQ(f.blocks_waiting, 0u);
    EXPECT_EQ(f.blocks_refused, 0u);
    EXPECT_EQ(f.blocks_accepted, 0u);
    const std::vector<std::string> out = r.out();
    ASSERT_EQ(out.size(), 5u) << testing::PrintToString(out);
    EXPECT_EQ(out[2], "pool reachable again after 0s, 0 results lost");  // the fetch, between the attempts
    EXPECT_EQ(out[4], "pool reachable again after 0s, 1 results lost");  // the block, lost in the second outage
  }
}

TEST(RunEventsTest, EachEndOfABlockAndAShareCountsWhereItBelongs) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t accepted, refused, failed;
  };
  const Case cases[] = {
      {"accepted", Reply::status(200, "ok"), 1, 0, 0},
      {"refused", Reply::status(409, "stale"), 0, 1, 0},
      {"no answer", Reply::transport_failure(), 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    r.block_client.set_reply("/pool/submit", c.reply);
    r.submit_client.set_reply("/pool/share", c.reply);
    r.events.result_found(*r.job, 5, Hash32{}, ResultKind::Block);
    r.events.block_sent(r.sink.submit_block(*r.job, 5, Hash32{}), r.job->share_target);
    r.events.result_found(*r.job, 6, Hash32{}, ResultKind::Share);
    r.events.share_sent(r.sink.submit_share(*r.job, 6, Hash32{}), r.job->share_target);
    const MinerFigures f = r.stats.snapshot();
    EXPECT_EQ(f.blocks_found, 1u);
    EXPECT_EQ(f.blocks_accepted, c.accepted);
    EXPECT_EQ(f.blocks_refused, c.refused);
    EXPECT_EQ(f.blocks_failed, c.failed);
    EXPECT_EQ(f.shares_accepted, c.accepted);
    EXPECT_EQ(f.shares_stale, c.refused);
    EXPECT_EQ(f.shares_failed, c.failed);
    EXPECT_EQ(f.shares_found, 1u);
    EXPECT_EQ(f.shares_sent, 1u);
    EXPECT_EQ(f.blocks_sent, 1u);
  }
  // A block accepted before is not sent again, and its second sending counts nowhere.
  Recorded r;
  r.block_client.set_reply("/pool/submit", Reply::status(200, "ok"));
  r.events.block_sent(r.sink.submit_block(*r.job, 5, Hash32{}), r.job->share_target);
  r.events.block_sent(r.sink.submit_block(*r.job, 5, Hash32{}), r.job->share_target);
  EXPECT_EQ(r.stats.snapshot().blocks_sent, 1u);
  EXPECT_EQ(r.stats.snapshot().blocks_accepted, 1u);
  EXPECT_EQ(r.block_client.requests().size(), 1u);
}

// An accepted share or block adds 2^256 / its job's share target, whatever target the device
// grinds meanwhile, in both modes' sending; a refused one adds nothing. The pool-side hashrate is
// that work over the time.
TEST(RunEventsTest, TheAcceptedWorkWeighsEachResultByItsJobsShareTarget) {
  using Send = std::function<void(Recorded&, std::uint64_t nonce, bool block)>;
  const std::pair<const char*, Send> modes[] = {
      {"default",
       [](Recorded& r, std::uint64_t nonce, bool block) {
         FakeCommandRunner commands;
         Thermometer thermometer(commands, 0, r.events);
         TemperatureWatch watch(thermometer, r.clock);
         TemperatureThread reads(watch, r.clock, kGuardedTemperaturePeriod, r.console);
         InlineHost host(r.config, r.clock, r.console, r.work, r.sink, r.events, thermometer, watch, reads);
         if (block)
           host.submit_block(r.job, nonce, Hash32{});
         else
           host.submit_share(r.job, nonce, Hash32{}, nullptr);
       }},
      {"responsive",
       [](Recorded& r, std::uint64_t nonce, bool block) {
         SubmissionQueue queue(r.clock, r.console, r.events, nullptr);
         if (block)
           queue.push_block(*r.job, nonce, Hash32{});
         else
           queue.push_share(*r.job, nonce, Hash32{}, nullptr);
         ASSERT_TRUE(queue.send_next(r.sink));
       }},
  };
  for (const auto& [name, send] : modes) {
    SCOPED_TRACE(name);
    Recorded r;
    Hash32 target_240{}, target_248{};
    target_240[1] = 1;  // 2^240: 2^16 hashes a share
    target_248[0] = 1;  // 2^248: 2^8
    r.events.wave_ended({NothingFound{}, 100, {}, 0}, target_248, r.clock.now(), r.clock.now());
    r.submit_client.set_reply("/pool/share", Reply::status(200, "ok"));
    r.block_client.set_reply("/pool/submit", Reply::status(200, "ok"));
    r.job->share_target = target_240;
    send(r, 6, false);
    send(r, 5, true);
    r.submit_client.set_reply("/pool/share", Reply::status(409, "stale"));
    send(r, 7, false);
    r.clock.advance(std::chrono::seconds(64));
    const MinerFigures f = r.stats.snapshot();
    EXPECT_EQ(f.shares_accepted, 1u);
    EXPECT_EQ(f.blocks_accepted, 1u);
    EXPECT_EQ(f.accepted_work, 2 * 65536.0);
    EXPECT_DOUBLE_EQ(f.pool_side.rate, 2 * 65536.0 / 64);
    EXPECT_EQ(f.share_work, 256);  // of the target last ground
  }
}

// The pool's reachability as the outage lines know it, a thermal pause and the limit, in the figures.
TEST(RunEventsTest, ReachabilityAndAThermalPauseReachTheFigures) {
  Recorded r;
  EXPECT_TRUE(r.stats.snapshot().pool_reachable);
  r.events.pool_request(false);
  EXPECT_FALSE(r.stats.snapshot().pool_reachable);
  r.events.pool_request(false);
  EXPECT_FALSE(r.stats.snapshot().pool_reachable);
  r.events.pool_request(true);
  EXPECT_TRUE(r.stats.snapshot().pool_reachable);

  r.events.temperature_read(78);  // below the limit of 80, above a resume level
  EXPECT_EQ(r.stats.snapshot().thermal_state, "ok");
  r.events.thermal_paused(true);
  EXPECT_EQ(r.stats.snapshot().thermal_state, "paused");
  r.events.temperature_read(std::nullopt);
  EXPECT_EQ(r.stats.snapshot().thermal_state, "paused");
  r.events.temperature_read(60);
  r.events.thermal_paused(false);
  EXPECT_EQ(r.stats.snapshot().thermal_state, "ok");
  EXPECT_EQ(r.stats.snapshot().temperature_limit, 80u);  // --temp-max, beside the reading

  // Without --temp-max the guard is disabled and has no limit to show.
  const std::atomic<std::uint64_t> hashrate{0};
  const MinerStats unguarded({0, "w1", "default", 100, 0}, r.clock, hashrate);
  EXPECT_EQ(unguarded.snapshot().thermal_state, "disabled");
  EXPECT_EQ(unguarded.snapshot().temperature_limit, std::nullopt);
}

TEST(RunEventsTest, WavesTemperatureAndFeeTimeReachTheFiguresAndTheWaveWatch) {
  Recorded r;
  const Clock::Instant launched = r.clock.now();
  r.events.wave_launched(launched);
  EXPECT_TRUE(r.waves.progress(launched).in_flight.has_value());
  r.events.wave_ended({NothingFound{}, 100, {}, 0}, Hash32{}, launched, launched + std::chrono::seconds(2));
  r.events.wave_launched(launched + std::chrono::seconds(2));
  r.events.wave_ended({WaveAborted{}, 40, {}, 0}, Hash32{}, launched + std::chrono::seconds(2),
                      launched + std::chrono::seconds(3));  // an aborted wave's chains are no hashes
  r.events.wave_launched(launched + std::chrono::seconds(3));
  r.events.wave_ended({DeviceFailed{-1}, 0, {}, 0}, Hash32{}, launched + std::chrono::seconds(3),
                      launched + std::chrono::seconds(4));
  const WaveWatch::Progress progress = r.waves.progress(launched + std::chrono::seconds(4));
  EXPECT_FALSE(progress.in_flight.has_value());
  EXPECT_EQ(progress.longest, std::chrono::seconds(2));

  FakeCommandRunner commands;
  commands.respond({true, 0, "81\n", ""});
  Thermometer thermometer(commands, 0, r.events);
  EXPECT_EQ(thermometer.read().celsius, 81u);
  r.events.fee_time(2.5);

  const MinerFigures f = r.stats.snapshot();
  EXPECT_EQ(f.chains, 100u);
  EXPECT_EQ(f.waves, 3u);
  EXPECT_EQ(f.failed_waves, 1u);
  EXPECT_DOUBLE_EQ(f.device_busy_seconds, 4.0);
  EXPECT_EQ(f.temperature, 81u);
  EXPECT_EQ(f.thermal_state, "hot");  // at or above the limit of 80
  EXPECT_DOUBLE_EQ(f.fee_seconds, 2.5);
}

}  // namespace
}  // namespace miner::test
