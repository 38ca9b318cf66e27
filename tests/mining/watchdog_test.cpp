// The hung-card watchdog on a fake clock: the limit, when it fires, what it leaves behind, and
// that time without a wave in flight never counts.
#include "mining/watchdog.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace miner::test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(WatchdogLimit, IsTheFloorOrFiveLongestWavesAndTenMinutesBeforeTheFirst) {
  const WatchdogLimits limits;
  EXPECT_EQ(watchdog_limit(limits, std::nullopt), minutes(10));
  EXPECT_EQ(watchdog_limit(limits, seconds(3)), seconds(60));
  EXPECT_EQ(watchdog_limit(limits, seconds(12)), seconds(60));
  EXPECT_EQ(watchdog_limit(limits, seconds(13)), seconds(65));
  EXPECT_EQ(watchdog_limit(limits, Clock::Duration::max() / 2), Clock::Duration::max());
}

struct Watched {
  FakeClock clock;
  WaveWatch watch;
  RecordingConsole console;
  std::atomic<std::uint64_t> hashrate{4242};

  // One wave that returns after `took`, as the run's events record it.
  void wave(Clock::Duration took) {
    watch.launched(clock.now());
    clock.advance(took);
    watch.returned(clock.now());
  }
  // Watches for at most `limit` of clock time.
  int watch_for(Clock::Duration limit, Clock::Duration report_time = Clock::Duration::zero()) {
    const Clock::Instant end = clock.now() + limit;
    return watch_waves(watch, clock, console, hashrate, report_time, [&] { return clock.now() < end; });
  }
};

TEST(Watchdog, ZeroesTheHashrateAndEndsWithSeventyWhenAWaveRunsPastItsLimit) {
  Watched w;
  w.wave(seconds(13));              // the longest wave: 13 s, so the limit is 65 s
  w.watch.launched(w.clock.now());  // the next one never returns
  const Clock::Instant hung_at = w.clock.now();
  EXPECT_EQ(w.watch_for(minutes(5), seconds(12)), kWatchdogStatus);
  EXPECT_EQ(w.hashrate.load(), 0u);
  ASSERT_EQ(w.console.texts(Stream::Err), std::vector<std::string>{"watchdog: no wave completed for 66s"});
  EXPECT_TRUE(w.console.texts(Stream::Out).empty());
  // The heartbeat period is waited out after the line, so the 0 is sent before the end.
  ASSERT_FALSE(w.clock.sleeps.empty());
  EXPECT_EQ(w.clock.sleeps.back(), seconds(12));
  EXPECT_EQ(w.clock.now() - hung_at, seconds(66 + 12));
}

TEST(Watchdog, GivesTheFirstWaveTenMinutes) {
  Watched w;
  w.watch.launched(w.clock.now());
  EXPECT_EQ(w.watch_for(minutes(20)), kWatchdogStatus);
  EXPECT_EQ(w.console.texts(Stream::Err), std::vector<std::string>{"watchdog: no wave completed for 601s"});
}

TEST(Watchdog, NeverFiresWhileWavesReturnOrNoneIsInFlight) {
  Watched w;
  for (int i = 0; i < 5; ++i) w.wave(seconds(50));
  // An hour between waves (no work, a thermal pause) is not a hung card.
  EXPECT_EQ(w.watch_for(minutes(60)), 0);
  w.watch.launched(w.clock.now());
  EXPECT_EQ(w.watch_for(seconds(250)), 0);  // within 5 x 50 s
  EXPECT_EQ(w.hashrate.load(), 4242u);
  EXPECT_TRUE(w.console.lines.empty());
}

}  // namespace
}  // namespace miner::test
