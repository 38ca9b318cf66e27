// The submission queue of --responsive mode over a fake clock and a sink whose pool can be down:
// the order of results, their attempts and pauses while the pool does not answer, when they are
// given up, its bounds, its lines and what it tells the run's events.
#include "mining/submission_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/batch_size.h"
#include "support/recording_events.h"
#include "tests/mining/fakes.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

MiningJob job_at(std::uint64_t height, Batch batch = {}) {
  MiningJob job;
  job.height = height;
  job.share_target[0] = static_cast<std::uint8_t>(height);  // each job's own
  job.batch = std::make_shared<const Batch>(std::move(batch));
  job.payout_address_text = "addr" + std::to_string(height);
  return job;
}

struct Queue {
  explicit Queue(SubmissionBounds bounds = {}) : queue(clock, console, events, &tip, bounds) {}
  FakeClock clock;
  RecordingConsole console;
  RecordingEvents events;
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip{tip_cell};
  SubmissionQueue queue;
  PoolSink sink{clock};

  // The events other than the waiting counts.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> told;
    for (const std::string& call : events.calls())
      if (call.rfind("waiting ", 0) != 0) told.push_back(call);
    return told;
  }
  std::vector<std::string> out() const { return console.texts(Stream::Out); }
};

TEST(SubmissionQueueTest, BlocksGoFirstThenSharesInTheirOrderAndAcceptedSharesAreCounted) {
  Queue q;
  const ShareCount counted = std::make_shared<JobShares>();
  q.queue.push_share(job_at(5), 1, {}, counted);
  q.queue.push_share(job_at(5), 2, {}, counted);
  q.queue.push_block(job_at(5), 3, {});
  q.queue.push_block(job_at(6), 4, {});
  EXPECT_EQ(q.queue.unsent(), 4u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.queue.send_next(q.sink));
  q.sink.share_answer = SubmitOutcome::from(HttpResponse{409, "stale"});
  ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.sink.sent, (std::vector<std::string>{"block 5/3", "block 6/4", "share 5/1", "share 5/2"}));
  EXPECT_EQ(q.sink.addresses[1], "addr6");  // each result with its own job's fields
  EXPECT_EQ(counted->accepted.load(), 1u);
  EXPECT_EQ(counted->refused_in_row.load(), 1u);  // the 409 after it, final as any status is
  EXPECT_EQ(counted->last_refusal.load(), 409);
  EXPECT_EQ(q.events.calls(), (std::vector<std::string>{"waiting 1/0", "waiting 2/0", "waiting 2/1", "waiting 2/2",
                                                        "block sent", "waiting 2/1", "block sent", "waiting 2/0",
                                                        "share sent", "waiting 1/0", "share sent", "waiting 0/0"}));
  EXPECT_EQ(q.events.shares.back().status, 409);
  // Each outcome told with its job's share target, for the accepted work.
  ASSERT_EQ(q.events.block_targets.size(), 2u);
  EXPECT_EQ(q.events.block_targets[0], job_at(5).share_target);
  EXPECT_EQ(q.events.block_targets[1], job_at(6).share_target);
  EXPECT_EQ(q.events.share_targets, std::vector<Hash32>(2, job_at(5).share_target));
  EXPECT_TRUE(q.queue.drain(milliseconds(0)));
  EXPECT_TRUE(q.clock.sleeps.empty());  // answered: no pause
  q.queue.stop();
  EXPECT_FALSE(q.queue.send_next(q.sink));
}

TEST(SubmissionQueueTest, UnansweredResultsAreSentAgainWithBackoffAndToldOnlyOnceAnswered) {
  Queue q;
  const ShareCount counted = std::make_shared<JobShares>();
  q.queue.job_started(5);
  q.queue.push_share(job_at(4), 1, {}, counted);  // stale from the start: given up at its turn
  q.queue.push_share(job_at(5), 2, {}, counted);
  q.queue.push_block(job_at(5), 3, {});
  q.sink.down = true;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.sink.sent, std::vector<std::string>(8, "block 5/3"));  // the oldest block takes every attempt
  std::vector<Clock::Duration> gaps;
  for (std::size_t i = 1; i < q.sink.times.size(); ++i) gaps.push_back(q.sink.times[i] - q.sink.times[i - 1]);
  EXPECT_EQ(gaps, (std::vector<Clock::Duration>{milliseconds(200), milliseconds(400), milliseconds(800),
                                                milliseconds(1600), milliseconds(3200), seconds(5), seconds(5)}));
  // The waiting line came 5 s after the first attempt without an answer, in the pause it fell in.
  EXPECT_EQ(q.clock.sleeps[4], milliseconds(2000));
  EXPECT_EQ(q.out(), (std::vector<std::string>{"submit: 3 results waiting for the pool"}));
  EXPECT_EQ(q.outcomes(), std::vector<std::string>{});  // nothing told of the attempts without an answer
  EXPECT_EQ(q.queue.unsent(), 3u);

  q.sink.down = false;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.sink.times.back() - q.sink.times[7], seconds(5));  // the pause runs out before the pool is tried again
  EXPECT_EQ(q.sink.sent.size(), 10u);
  EXPECT_EQ(q.sink.sent.back(), "share 5/2");
  EXPECT_EQ(q.outcomes(), (std::vector<std::string>{"block sent", "share given up", "share sent"}));
  EXPECT_EQ(counted->accepted.load(), 1u);
  EXPECT_EQ(q.out().back(), "submit: pool answered again; 2 results sent, 1 given up");
  EXPECT_EQ(q.queue.unsent(), 0u);
  EXPECT_EQ(q.events.calls().back(), "waiting 0/0");

  // The next outage starts from the first pause again and is told again once it lasts.
  q.sink.down = true;
  q.queue.push_share(job_at(5), 4, {}, counted);
  ASSERT_TRUE(q.queue.send_next(q.sink));
  ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.sink.times.back() - q.sink.times[q.sink.times.size() - 2], milliseconds(200));
  EXPECT_EQ(q.out().size(), 2u);  // not yet 5 s
}

TEST(SubmissionQueueTest, AResultIsGivenUpOnceTheTipPassesItsHeightOrItIsTenMinutesOld) {
  struct Case {
    const char* name;
    std::function<void(Queue&)> pass_tip;
  };
  const Case cases[] = {
      {"pushed tip", [](Queue& q) { q.tip.publish(6); }},
      {"polled tip", [](Queue& q) { q.tip.polled(6); }},
      {"next job", [](Queue& q) { q.queue.job_started(6); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    q.queue.job_started(5);
    q.sink.down = true;
    q.queue.push_block(job_at(5), 1, {});
    q.queue.push_share(job_at(5), 2, {}, nullptr);
    ASSERT_TRUE(q.queue.send_next(q.sink));
    c.pass_tip(q);
    q.queue.push_share(job_at(6), 3, {}, nullptr);
    q.sink.down = false;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.queue.send_next(q.sink));
    EXPECT_EQ(q.sink.sent, (std::vector<std::string>{"block 5/1", "share 6/3"}));
    EXPECT_EQ(q.outcomes(), (std::vector<std::string>{"block given up", "share given up", "share sent"}));
  }

  // At the same height the pool is tried until ten minutes after the result was queued.
  Queue q;
  q.queue.job_started(5);
  q.sink.down = true;
  const Clock::Instant queued = q.clock.now();
  q.queue.push_block(job_at(5), 1, {});
  while (q.outcomes().empty()) ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.outcomes(), (std::vector<std::string>{"block given up"}));
  EXPECT_LT(q.sink.times.back() - queued, minutes(10));
  EXPECT_GT(q.sink.times.back() - queued, minutes(10) - seconds(5));
  EXPECT_GE(q.clock.now() - queued, minutes(10));
  EXPECT_EQ(q.queue.unsent(), 0u);
  EXPECT_EQ(q.out().size(), 1u);  // the waiting line, and no answer since
}

TEST(SubmissionQueueTest, BeyondTheShareBoundTheOldestShareIsDroppedAndBlocksStay) {
  Queue q(SubmissionBounds{2, std::size_t{1} << 30});
  q.queue.push_block(job_at(5), 1, {});
  for (std::uint64_t nonce = 2; nonce <= 5; ++nonce) q.queue.push_share(job_at(5), nonce, {}, nullptr);
  q.queue.push_block(job_at(5), 6, {});
  EXPECT_EQ(q.outcomes(), (std::vector<std::string>{"share given up", "share given up"}));
  EXPECT_EQ(q.events.calls().back(), "waiting 2/2");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.sink.sent, (std::vector<std::string>{"block 5/1", "block 5/6", "share 5/4", "share 5/5"}));
}

// A batch of `commits` transactions and one witness item of `witness` bytes.
Batch batch_of(std::size_t commits, std::size_t witness) {
  Batch batch;
  batch.transactions.assign(commits, Commit{});
  Reveal reveal;
  reveal.witnesses.push_back(Witness{{ByteString(witness, 7)}});
  batch.transactions.emplace_back(std::move(reveal));
  return batch;
}

TEST(SubmissionQueueTest, BytesCountEachJobsBatchOnceAndBeyondTheirBoundOldSharesGo) {
  const MiningJob first = job_at(5, batch_of(100, 10000));
  const MiningJob second = job_at(6, batch_of(3, 500));
  const std::size_t first_bytes = batch_bytes(*first.batch), second_bytes = batch_bytes(*second.batch);
  ASSERT_GT(first_bytes, 10000u);  // the witness item counts
  ASSERT_GT(second_bytes, 500u);
  Queue q(SubmissionBounds{1024, first_bytes + second_bytes - 1});
  q.queue.push_share(first, 1, {}, nullptr);
  q.queue.push_share(first, 2, {}, nullptr);
  EXPECT_EQ(q.queue.bytes(), first_bytes);  // one batch, shared by both
  q.queue.push_share(second, 3, {}, nullptr);
  // Over the bound: the oldest shares go until the first batch is released.
  EXPECT_EQ(q.outcomes(), (std::vector<std::string>{"share given up", "share given up"}));
  EXPECT_EQ(q.queue.bytes(), second_bytes);
  ASSERT_TRUE(q.queue.send_next(q.sink));
  EXPECT_EQ(q.sink.sent, (std::vector<std::string>{"share 6/3"}));
  EXPECT_EQ(q.queue.bytes(), 0u);

  // A block is kept over the bound, and its batch with it.
  Queue blocks(SubmissionBounds{1024, first_bytes - 1});
  blocks.queue.push_block(first, 4, {});
  blocks.queue.push_share(first, 5, {}, nullptr);
  EXPECT_EQ(blocks.outcomes(), (std::vector<std::string>{"share given up"}));
  EXPECT_EQ(blocks.queue.bytes(), first_bytes);
  EXPECT_EQ(blocks.queue.unsent(), 1u);
}

TEST(SubmissionQueueTest, DrainWaitsForTheResultBeingSentAndGivesUpAtItsLimit) {
  Queue q;
  q.sink.hold_shares = true;
  q.queue.push_share(job_at(5), 1, {}, nullptr);
  std::thread sender([&] {
    while (q.queue.send_next(q.sink)) {
    }
  });
  EXPECT_FALSE(q.queue.drain(milliseconds(100)));  // the share's answer is held
  EXPECT_EQ(q.queue.unsent(), 1u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    q.sink.release();
  });
  EXPECT_TRUE(q.queue.drain(seconds(10)));
  releaser.join();
  q.queue.stop();
  sender.join();
  EXPECT_EQ(q.sink.sent_so_far(), (std::vector<std::string>{"share 5/1"}));
}

}  // namespace
}  // namespace miner::test
