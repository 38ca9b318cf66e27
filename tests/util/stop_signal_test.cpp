/*
 * Exercises StopSignal with real and fake clocks. sleep_for returns true when a stop was requested
 * and false when the time simply ran out, and a request stays in force for later sleeps. Hooks
 * registered with on_request run at the request as long as their handle lives.
 */
#include "util/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(StopSignalTest, ARequestWakesEverySleeperOnTheRealClockAtOnce) {
  StopSignal stop;
  SystemClock clock;
  std::vector<std::thread> sleepers;
  // Atomic because the three sleepers may wake and count at the same moment.
  std::atomic<int> woken_by_stop{0};
  for (int i = 0; i < 3; ++i)
    sleepers.emplace_back([&] {
      if (stop.sleep_for(clock, 1h)) ++woken_by_stop;
    });
  std::this_thread::sleep_for(50ms);  // most likely asleep by now; a later sleeper ends at once too
  const auto requested = Steady::now();
  stop.request();
  for (auto& t : sleepers) t.join();
  EXPECT_LT(Steady::now() - requested, 10s);  // not the hour
  EXPECT_EQ(woken_by_stop.load(), 3);
  EXPECT_TRUE(stop.requested());
}

TEST(StopSignalTest, WithoutARequestTheRealClockSleepsItsLength) {
  StopSignal stop;
  SystemClock clock;
  const auto start = Steady::now();
  EXPECT_FALSE(stop.sleep_for(clock, 30ms));
  EXPECT_GE(Steady::now() - start, 30ms);
  EXPECT_FALSE(stop.requested());
}

TEST(StopSignalTest, OnAFakeClockItIsOneRecordedSleepAndNoneAfterARequest) {
  StopSignal stop;
  FakeClock clock;
  const auto start = clock.now();
  EXPECT_FALSE(stop.sleep_for(clock, 12s));
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{12s}));
  EXPECT_EQ(clock.now() - start, 12s);

  stop.request();
  stop.request();  // idempotent
  EXPECT_TRUE(stop.sleep_for(clock, 12s));
  // Still one entry: after the request the second sleep never reached the clock.
  EXPECT_EQ(clock.sleeps.size(), 1u);
  SystemClock real;
  const auto before = Steady::now();
  EXPECT_TRUE(stop.sleep_for(real, 1h));
  EXPECT_LT(Steady::now() - before, 10s);
}

TEST(StopSignalTest, WakeHooksRunOnceAtTheRequestWhileTheyLive) {
  StopSignal stop;
  int kept = 0;
  int removed = 0;
  auto keep = stop.on_request([&] { ++kept; });
  {
    // The handle dies at the end of this block, which must unregister the hook before the request.
    auto gone = stop.on_request([&] { ++removed; });
  }
  auto reset = stop.on_request([&] { ++removed; });
  reset.reset();
  // Moving the handle must carry the registration along: the hook neither runs now nor gets lost,
  // and fires once at the request.
  StopSignal::Hook moved = std::move(keep);
  EXPECT_EQ(kept, 0);
  stop.request();
  stop.request();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  auto after = stop.on_request([&] { ++late; });  // the stop came first: runs here
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace miner::test
