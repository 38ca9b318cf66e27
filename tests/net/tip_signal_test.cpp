// The tip signal: which heights raise the abort of the wave in flight, the overlap of a publish
// with the grind loop's start of a job, and the long-poll publishing through it.
#include "net/tip_signal.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "net/pool_threads.h"
#include "support/fake_http.h"

namespace miner::test {
namespace {

struct Signal {
  std::atomic<std::uint64_t> cell{0};
  std::atomic<int> raised{0};
  TipSignal tip{cell, [this] { raised.fetch_add(1); }};
};

TEST(TipSignalTest, RaisesOnlyForATipAboveTheHeightBeingMined) {
  Signal s;
  s.tip.publish(5);  // no job yet
  EXPECT_EQ(s.cell.load(), 5u);
  EXPECT_EQ(s.raised.load(), 0);
  s.tip.mining(5);
  for (std::uint64_t h : {5u, 4u, 0u}) s.tip.publish(h);  // stored, lower ones too
  EXPECT_EQ(s.cell.load(), 0u);
  EXPECT_EQ(s.raised.load(), 0);
  s.tip.publish(6);
  EXPECT_EQ(s.raised.load(), 1);
  s.tip.mining(7);  // the cell holds 6: nothing to raise
  EXPECT_EQ(s.raised.load(), 1);
  s.tip.mining(3);  // a job below the known tip is stale at once
  EXPECT_EQ(s.raised.load(), 2);

  std::atomic<std::uint64_t> cell{0};
  TipSignal store_only(cell);
  store_only.mining(1);
  store_only.publish(9);
  EXPECT_EQ(cell.load(), 9u);
}

// A publish of h + 1 racing the loop's start of a job at h: whichever comes first, the abort ends
// up raised after the loop cleared it.
TEST(TipSignalTest, APublishOverlappingAJobStartIsNeverLost) {
  std::atomic<std::uint64_t> cell{0};
  std::atomic<bool> flag{false};
  TipSignal tip(cell, [&] { flag.store(true); });
  std::barrier sync(2);
  constexpr std::uint64_t kRounds = 3000;
  std::thread publisher([&] {
    for (std::uint64_t h = 1; h <= kRounds; ++h) {
      sync.arrive_and_wait();
      tip.publish(2 * h + 1);
      sync.arrive_and_wait();
    }
  });
  int lost = 0;
  for (std::uint64_t h = 1; h <= kRounds; ++h) {
    sync.arrive_and_wait();
    flag.store(false);  // the device's clear, then the loop tells the signal
    tip.mining(2 * h);
    sync.arrive_and_wait();
    if (!flag.load()) ++lost;
  }
  publisher.join();
  EXPECT_EQ(lost, 0);
}

TEST(TipSignalTest, TheLongPollPublishesItsAnswerThroughTheSignal) {
  Signal s;
  s.cell = 7;
  s.tip.mining(7);
  FakeHttpClient client;
  client.set_default_reply(FakeHttpClient::Reply::status(200, R"({"height": 8})"));
  EXPECT_EQ(long_poll_once(client, "http://pool", s.tip), Clock::Duration::zero());
  EXPECT_EQ(s.cell.load(), 8u);
  EXPECT_EQ(s.raised.load(), 1);
  ASSERT_EQ(client.urls().size(), 1u);
  EXPECT_NE(client.urls()[0].find("7"), std::string::npos);  // asked with the cell's height
  client.set_default_reply(FakeHttpClient::Reply::status(404));
  EXPECT_EQ(long_poll_once(client, "http://pool", s.tip), kLongPollNotFoundPause);
  EXPECT_EQ(s.raised.load(), 1);
}

}  // namespace
}  // namespace miner::test
