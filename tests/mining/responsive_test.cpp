// --responsive mode over fakes: the poll watch, the temperature reading, the grind and job loops
// that talk to them and to the submission queue (submission_queue_test.cpp), and the threads
// that run them.
#include "mining/responsive.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/batch_hash.h"
#include "mining/jobs.h"
#include "mining/thermal.h"
#include "support/fake_http.h"
#include "support/shared_console.h"
#include "tests/mining/loop_rig.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string& kUser = kRigUser;
const std::string kOther(64, 'b');

RunConfig pool_config() { return rig_pool_config(true); }

// Runs the poll watch's steps on the fake clock until `until` has passed.
void poll_for(PollWatch& poll, FakeClock& clock, Clock::Duration until) {
  const Clock::Instant end = clock.now() + until;
  while (clock.now() < end) clock.sleep(std::max<Clock::Duration>(poll.step(), milliseconds(1)));
}

struct Poll {
  FakeClock clock;
  RecordingConsole console;
  FakeWorkSource work;
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip{tip_cell};
  PollWatch watch{work, clock, console, 5, tip};
};

TEST(PollWatchTest, PollsTheJobsAddressEachIntervalAndHandsOverANewHeight) {
  Poll p;
  p.work.standing = work_at(7);
  poll_for(p.watch, p.clock, seconds(20));
  EXPECT_TRUE(p.work.addresses.empty());  // no job, no poll

  p.watch.begin_job(7, kOther);
  poll_for(p.watch, p.clock, milliseconds(4900));
  EXPECT_TRUE(p.work.addresses.empty());  // not due before the interval
  poll_for(p.watch, p.clock, milliseconds(5200));
  EXPECT_EQ(p.work.addresses, (std::vector<std::string>{kOther, kOther}));  // same height: kept grinding
  EXPECT_EQ(p.watch.new_height(), std::nullopt);

  p.work.standing = work_at(6);  // a lower height is a change too
  poll_for(p.watch, p.clock, seconds(20));
  EXPECT_EQ(p.work.addresses.size(), 3u);  // nothing more polled once the next work is here
  EXPECT_EQ(p.watch.new_height(), 6u);
  EXPECT_EQ(p.tip.last_polled(), 6u);
  EXPECT_EQ(p.tip.polls_raised(), 1u);
  p.watch.end_job();
  EXPECT_EQ(p.watch.new_height(), std::nullopt);
  auto handed = p.watch.take_handed_work(kOther);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->height, 6u);
  EXPECT_EQ(p.watch.take_handed_work(kOther), std::nullopt);  // taken once
  EXPECT_TRUE(p.console.lines.empty());
}

TEST(PollWatchTest, WorkForAnotherAddressOrAnEarlierJobIsNotMined) {
  Poll p;
  p.work.standing = work_at(8);
  p.watch.begin_job(7, kUser);
  poll_for(p.watch, p.clock, seconds(6));
  ASSERT_EQ(p.watch.new_height(), 8u);
  EXPECT_EQ(p.watch.take_handed_work(kOther), std::nullopt);  // the next job is a fee job, say
  EXPECT_EQ(p.watch.take_handed_work(kUser), std::nullopt);   // and it was dropped

  poll_for(p.watch, p.clock, seconds(6));
  ASSERT_EQ(p.watch.new_height(), 8u);
  p.watch.begin_job(8, kUser);  // a job that fetched for itself
  EXPECT_EQ(p.watch.take_handed_work(kUser), std::nullopt);
}

TEST(PollWatchTest, FailedPollIsReportedAndTheNextWaitsAFullInterval) {
  Poll p;
  p.watch.begin_job(7, kUser);
  p.work.script.emplace_back(Error("connection refused").context("GET http://pool/pool/work failed"));
  poll_for(p.watch, p.clock, milliseconds(5100));
  EXPECT_EQ(p.console.texts(Stream::Err),
            (std::vector<std::string>{"poll error (still grinding): GET http://pool/pool/work failed: connection "
                                      "refused"}));
  EXPECT_EQ(p.work.addresses.size(), 1u);
  p.work.standing = work_at(9);
  poll_for(p.watch, p.clock, milliseconds(4800));
  EXPECT_EQ(p.work.addresses.size(), 1u);
  poll_for(p.watch, p.clock, milliseconds(300));
  EXPECT_EQ(p.watch.new_height(), 9u);
}

TEST(TemperatureWatchTest, KeepsTheLastReadingAndItsPeriodFollowsTheGuard) {
  FakeCommandRunner commands;
  RecordingEvents events;
  FakeClock clock;
  Thermometer thermometer(commands, 3, events);
  TemperatureWatch watch(thermometer, clock);
  EXPECT_EQ(watch.latest(), std::nullopt);
  commands.respond({true, 0, "64\n", ""});
  watch.read_now();
  EXPECT_EQ(watch.latest_celsius(), 64u);
  ASSERT_TRUE(watch.latest().has_value());
  EXPECT_EQ(watch.latest()->at, clock.now());
  commands.respond({true, 1, "64\n", ""});
  clock.advance(seconds(2));
  watch.read_now();
  EXPECT_EQ(watch.latest_celsius(), std::nullopt);  // a failed reading is not the old one
  EXPECT_EQ(watch.latest()->reading.failure, "nvidia-smi exited with status 1");
  EXPECT_EQ(watch.latest()->at, clock.now());
  ASSERT_EQ(commands.calls.size(), 2u);
  EXPECT_EQ(commands.calls[0].args.back(), "--id=3");
  EXPECT_EQ(events.readings(), (std::vector<std::optional<std::uint32_t>>{64u, std::nullopt}));  // each told
  EXPECT_EQ(temperature_period(69), seconds(2));
  EXPECT_EQ(temperature_period(0), seconds(10));
}

MiningJob job_at(std::uint64_t height) {
  MiningJob job;
  job.height = height;
  return job;
}

// The grind and job loops in --responsive mode, with the host's threads stepped by hand.
struct Loop : LoopRig {
  Loop() : LoopRig(pool_config()) {
    commands.respond({true, 0, "61\n", ""});
    poll_work.standing = work_at(5);
  }
};

TEST(ResponsiveLoopTest, PolledNewHeightEndsTheJobAndIsMinedNextWithoutAFetch) {
  Loop l;
  l.work.script = {work_at(5)};
  l.device.on_wave = [&](std::size_t wave) {  // the pool's tip moves; the poll thread steps once per wave
    if (wave == 3) l.poll_work.standing = work_at(6);
    if (wave == 6) l.poll_work.standing = work_at(7);
    l.poll.step();
  };
  JobLoop loop(l.ctx, 0, std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);  // from the polled work
  EXPECT_EQ(l.work.addresses.size(), 1u);     // only the first job was fetched by the job loop
  std::vector<std::string> out;
  for (const std::string& line : l.out())
    if (line.rfind("hashrate: ", 0) != 0) out.push_back(line);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].rfind("new work: height=5 ", 0), 0u);
  EXPECT_EQ(out[1], "tip moved 5 -> 6, abandoning stale work");
  EXPECT_EQ(out[2].rfind("new work: height=6 ", 0), 0u);
  EXPECT_EQ(out.back(), "tip moved 6 -> 7, abandoning stale work");
  EXPECT_EQ(l.tip.last_polled(), 7u);
  EXPECT_EQ(l.device.calls.size(), 6u);
}

// What the long-poll thread does with a push, done here halfway through wave `n` of the grinding:
// the fetch is claimed, the tip published (which raises the abort), then followed.
void push_during_wave(LoopRig& l, FakeHttpClient& client, std::size_t n, std::uint64_t height) {
  l.device.during = [&l, &client, n, height](std::size_t wave) {
    if (wave != n) return;
    l.push.expect(height);
    l.tip.publish(height);
    l.push.follow(height, client);
  };
}

std::vector<std::string> lines_but_hashrate(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (line.rfind("hashrate: ", 0) != 0) kept.push_back(line.substr(0, line.find(" block_target")));
  return kept;
}

TEST(ResponsiveLoopTest, PushedTipsWorkIsFetchedBeforeTheWaveReturnsAndMinedNextWithoutAFetch) {
  Loop l;
  FakeHttpClient client;
  l.work.script = {work_at(5)};
  l.push_work.standing = work_at(6);
  std::size_t fetched_in_wave = 0;
  push_during_wave(l, client, 2, 6);
  const auto during = l.device.during;
  l.device.during = [&](std::size_t wave) {
    during(wave);
    if (wave == 2) fetched_in_wave = l.push_work.addresses.size();  // the wave has not returned yet
    if (wave == 4) l.tip.publish(7);                                // ends the pushed job
  };
  JobLoop loop(l.ctx, 0, std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  ASSERT_EQ(loop.run_cycle(), std::nullopt);
  EXPECT_EQ(fetched_in_wave, 1u);
  EXPECT_EQ(l.push_work.addresses, (std::vector<std::string>{kUser}));
  EXPECT_EQ(l.work.addresses.size(), 1u);  // the job loop fetched the first job only
  EXPECT_EQ(lines_but_hashrate(l.out()),
            (std::vector<std::string>{"new work: height=5", "tip moved 5 -> 6 (push), abandoning stale work",
                                      "new work: height=6", "tip moved 6 -> 7 (push), abandoning stale work"}));
  ASSERT_EQ(l.device.calls.size(), 4u);
  EXPECT_EQ(l.device.calls[2].mining_input, batch_mining_input(work_at(6).batch));  // computed by the follower
  EXPECT_TRUE(l.err().empty());
}

// Work older than the push is not mined: the loop fetches as it would without the push. A failed
// fetch is the loop's to report, with the very line of its own fetch's failure, once, and the next
// cycle fetches afresh.
TEST(ResponsiveLoopTest, PushedFetchBelowThePushOrFailedFallsBackToTheLoopsOwnFetch) {
  const Error refused = Error("connection refused").context("GET http://pool/pool/work failed");
  struct Case {
    const char* name;
    Result<FetchedWork> pushed;
    std::vector<std::string> err;
    std::size_t loop_fetches;  // by the end of the second cycle
  };
  const Case cases[] = {
      {"below the push", work_at(5), {}, 2},
      {"failed", refused, {"fetch_work error: " + refused.one_line() + " \u2014 retrying in 5s"}, 1},
  };
  for (const Case& c : cases) {
    Loop l;
    FakeHttpClient client;
    l.work.script = {work_at(5), work_at(6)};
    l.push_work.script = {c.pushed};
    push_during_wave(l, client, 2, 6);
    JobLoop loop(l.ctx, 0, std::nullopt);
    ASSERT_EQ(loop.run_cycle(), std::nullopt) << c.name;
    l.device.during = [&](std::size_t wave) {
      if (wave == 4) l.tip.publish(7);
    };
    ASSERT_EQ(loop.run_cycle(), std::nullopt) << c.name;
    EXPECT_EQ(l.err(), c.err) << c.name;
    EXPECT_EQ(l.work.addresses.size(), c.loop_fetches) << c.name;
    if (c.loop_fetches == 1) {  // paused one poll interval; the next cycle fetches afresh
      ASSERT_EQ(loop.run_cycle(), std::nullopt) << c.name;
      EXPECT_EQ(l.work.addresses.size(), 2u) << c.name;
    }
    const auto out = lines_but_hashrate(l.out());
    EXPECT_NE(std::find(out.begin(), out.end(), "new work: height=6"), out.end()) << c.name;
    EXPECT_EQ(l.push_work.addresses.size(), 1u) << c.name;
  }
}

// A follower's fetch blocked until the test lets it go.
struct HeldPushFetch {
  FakeHttpClient client;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, released = false;
  int fetches = 0;
  PushFetch push{kUser, [this](HttpClient&, std::string_view) -> Result<FetchedWork> {
                   std::unique_lock lock(mutex);
                   started = true;
                   ++fetches;
                   changed.notify_all();
                   changed.wait(lock, [this] { return released; });
                   return work_at(6);
                 }};
  std::thread follower;

  // The long-poll thread follows a push to 6 during a job at 5; returns once its fetch started.
  void follow_push() {
    push.begin_job(5);
    push.expect(6);
    follower = std::thread([this] { push.follow(6, client); });
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return started; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ~HeldPushFetch() {
    release();
    if (follower.joinable()) follower.join();
  }
};

TEST(PushFetchTest, TheNextJobWaitsForTheFetchInFlightButAJobForAnotherAddressDoesNot) {
  HeldPushFetch held;
  held.follow_push();
  EXPECT_EQ(held.push.take(kOther, nullptr), std::nullopt);  // a fee job: at once, the fetch still held
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));  // the take below is most likely waiting by then
    held.release();
  });
  auto taken = held.push.take(kUser, nullptr);
  releaser.join();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->ok());
  EXPECT_EQ((*taken)->work.height, 6u);
  EXPECT_EQ((*taken)->mining_input, batch_mining_input(work_at(6).batch));
  EXPECT_EQ(held.push.take(kUser, nullptr), std::nullopt);  // taken once
}

// The long-poll thread claims a push's fetch before it publishes the tip: a job ended by that tip
// waits for the fetch even when the loop looks before the fetch has started.
TEST(PushFetchTest, AJobEndedByThePushedTipBeforeItsFetchStartsWaitsForIt) {
  FakeHttpClient client;
  int fetches = 0;
  PushFetch push{kUser, [&fetches](HttpClient&, std::string_view) -> Result<FetchedWork> {
                   ++fetches;
                   return work_at(6);
                 }};
  push.begin_job(5);
  push.expect(6);  // then the tip is published, and the job ends on it
  std::thread long_poll([&] {
    std::this_thread::sleep_for(milliseconds(50));  // the take below is most likely waiting by then
    push.follow(6, client);
  });
  auto taken = push.take(kUser, nullptr);
  long_poll.join();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->ok());
  EXPECT_EQ((*taken)->work.height, 6u);
  EXPECT_EQ(fetches, 1);
}

TEST(PushFetchTest, AStopEndsTheWaitAndALaterJobDropsTheOutcome) {
  HeldPushFetch held;
  held.follow_push();
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request();
  });
  EXPECT_EQ(held.push.take(kUser, &stop), std::nullopt);  // returns with the fetch still held
  stopper.join();
  held.push.begin_job(6);  // the loop fetched height 6 itself
  held.release();
  held.follower.join();
  EXPECT_EQ(held.push.take(kUser, nullptr), std::nullopt);

  FakeHttpClient client;
  for (std::uint64_t height : {6, 7, 7}) {  // 6 is not above the job's height, and 7 is fetched once
    held.push.expect(height);
    held.push.follow(height, client);
  }
  held.push.follow(8, client);  // not expected: nothing is fetched
  EXPECT_EQ(held.fetches, 2);
  EXPECT_EQ(held.push.take(kUser, nullptr), std::nullopt);  // the stand-in served 6, below the push
}

TEST(ResponsiveLoopTest, ResultsAreQueuedNotSentAndABlockStillEndsTheJob) {
  Loop l;
  l.tip_cell.store(0);
  auto job = std::make_shared<MiningJob>();
  job->height = 5;
  job->block_target.fill(0);
  job->block_target[0] = 0x01;
  job->payout_address_text = kUser;
  Hash32 share_hash;
  share_hash.fill(0xff);
  Hash32 block_hash{};
  l.device.script = {NonceFound{11, share_hash}, NothingFound{}, NonceFound{22, block_hash}, NonceFound{33, {}}};
  GrindState state{0, 0, l.clock.now()};
  EXPECT_EQ(grind_job(l.ctx, state, job), JobEnd::Block);
  EXPECT_EQ(l.device.calls.size(), 3u);
  EXPECT_TRUE(l.sink.shares.empty());  // nothing sent on the grinding thread
  EXPECT_TRUE(l.sink.blocks.empty());
  EXPECT_EQ(l.submissions.unsent(), 2u);
  ASSERT_TRUE(l.submissions.send_next(l.sink));
  ASSERT_TRUE(l.submissions.send_next(l.sink));
  ASSERT_EQ(l.sink.blocks.size(), 1u);  // the block first, from the job's own copy
  EXPECT_EQ(l.sink.blocks[0].nonce, 22u);
  EXPECT_EQ(l.sink.blocks[0].height, 5u);
  ASSERT_EQ(l.sink.shares.size(), 1u);
  EXPECT_EQ(l.sink.shares[0].nonce, 11u);
}

TEST(ResponsiveLoopTest, GuardAndHashrateLineUseTheLatestReadingWithoutRunningTheTool) {
  Loop l;
  l.config.temp_max = 70;
  l.commands.respond({true, 0, "66\n", ""});
  l.temperature.read_now();
  l.device.wave_time = seconds(4);
  l.device.on_wave = [&](std::size_t wave) {
    if (wave == 5) l.commands.respond({true, 0, "71\n", ""});
    l.temperature.read_now();  // the temperature thread's next reading
  };
  l.work.standing = work_at(5);
  JobLoop loop(l.ctx, 0, std::nullopt);
  EXPECT_EQ(loop.run_cycle(), kThermalCutoffStatus);
  EXPECT_EQ(l.device.calls.size(), 5u);
  EXPECT_EQ(l.commands.calls.size(), 6u);  // the thread's readings only: not per wave, not per line
  const auto out = l.out();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[1], "hashrate: 25 H/s worker=rig gpu_temp=66C shares=0");
  EXPECT_EQ(l.console.texts(Stream::Err),
            (std::vector<std::string>{"THERMAL CUTOFF: GPU 71C >= 70C \u2014 stopping miner (exit 75)."}));
}

// The threads themselves, on the real clock, with a pool interval of 1 s.
TEST(ResponsiveThreadsTest, PollReadAndSendOffTheCallersThread) {
  SystemClock clock;
  SharedConsole console;
  FakeCommandRunner commands;
  commands.respond({true, 0, "58\n", ""});
  FakeWorkSource poll_work;
  poll_work.standing = work_at(9);
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip(tip_cell);
  PollWatch poll(poll_work, clock, console, 1, tip);
  RecordingEvents events;
  Thermometer thermometer(commands, 0, events);
  TemperatureWatch temperature(thermometer, clock);
  RunConfig config = pool_config();
  config.temp_max = 70;
  ThermalGuard guard(config, clock, console);
  SubmissionQueue submissions(clock, console, events, &tip);
  FakeDevice device;
  PushFetch push(kUser, [](HttpClient&, std::string_view) -> Result<FetchedWork> { return Error("not fetched"); });
  ResponsiveHost host(device, tip, poll, push, temperature, guard, submissions);
  PoolSink sink{clock};
  sink.hold_shares = true;
  {
    ResponsiveThreads threads(host, sink, clock, console, 70);
    submissions.push_share(job_at(9), 1, {}, nullptr);  // at the tip the poll finds: not stale
    submissions.push_block(job_at(9), 2, {});
    poll.begin_job(8, kUser);
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while ((poll.new_height() != 9u || !temperature.latest()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(poll.new_height(), 9u);
    EXPECT_EQ(tip.last_polled(), 9u);
    EXPECT_EQ(temperature.latest_celsius(), 58u);
    sink.release();
    EXPECT_TRUE(submissions.drain(seconds(10)));
  }  // stops and joins every thread
  EXPECT_EQ(sink.sent_so_far().size(), 2u);
  EXPECT_EQ(poll_work.addresses, (std::vector<std::string>{kUser}));
  EXPECT_TRUE(console.texts(Stream::Err).empty());
}

// A tool that hangs holds up neither the start nor the guard: the threads start while its first
// run is still held, the guard is blind until a reading comes back, and then acts on it.
TEST(ResponsiveThreadsTest, StartWithoutWaitingForTheTool) {
  SystemClock clock;
  SharedConsole console;
  HeldCommandRunner commands({true, 0, "58\n", ""}, std::chrono::milliseconds(10'000));
  FakeWorkSource poll_work;
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip(tip_cell);
  PollWatch poll(poll_work, clock, console, 1, tip);
  RecordingEvents events;
  Thermometer thermometer(commands, 0, events);
  TemperatureWatch temperature(thermometer, clock);
  RunConfig config = pool_config();
  config.temp_max = 70;
  ThermalGuard guard(config, clock, console);
  SubmissionQueue submissions(clock, console, events, &tip);
  FakeDevice device;
  PushFetch push(kUser, [](HttpClient&, std::string_view) -> Result<FetchedWork> { return Error("not fetched"); });
  ResponsiveHost host(device, tip, poll, push, temperature, guard, submissions);
  PoolSink sink{clock};
  {
    ResponsiveThreads threads(host, sink, clock, console, config.temp_max);
    ASSERT_TRUE(commands.wait_until_held(std::chrono::milliseconds(10'000)));
    EXPECT_EQ(commands.held(), 1);  // the first reading is still on its way
    EXPECT_EQ(host.guard_temperature(), std::nullopt);
    commands.release();
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (!temperature.latest() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(host.guard_temperature(), 58u);
  }
  EXPECT_TRUE(console.texts(Stream::Err).empty());  // no reading yet is not a failed one
}

}  // namespace
}  // namespace miner::test
