/*
 * Checks time arithmetic near the top of the nanosecond range, where a plain addition or
 * multiplication would overflow. The first two tests pin the helpers that stop at the maximum. The
 * last shows FakeClock keeping to the same rule when it moves its own time forward.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::Duration;

// 9223372036 s is 9223372036000000000 ns, under the signed 64-bit limit of 9223372036854775807;
// one second more passes it and gives the maximum.
TEST(SaturatingSecondsTest, WholeSecondsUntilTheNanosecondsNoLongerFit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t seconds;
    Duration expected;
  } cases[] = {
      {0, Duration::zero()},
      {1, 1s},
      {9223372036, Duration(9'223'372'036'000'000'000)},  // the last that fits
      {9223372037, Duration::max()},
      {9223372036854775807, Duration::max()},
      {9223372036854775808u, Duration::max()},  // negative if read as signed
      {kMax, Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_seconds(c.seconds), c.expected) << c.seconds;
}

TEST(SaturatingAddTest, StopsAtTheLastInstant) {
  const Clock::Instant t{1000h};
  EXPECT_EQ(saturating_add(t, Duration::zero()), t);
  EXPECT_EQ(saturating_add(t, 5s), t + 5s);
  EXPECT_EQ(saturating_add(t, Duration::max()), Clock::Instant::max());
  // One step lands exactly on the maximum, two would pass it by 1 ns; both must give the same
  // instant.
  EXPECT_EQ(saturating_add(Clock::Instant::max() - 1ns, 1ns), Clock::Instant::max());
  EXPECT_EQ(saturating_add(Clock::Instant::max() - 1ns, 2ns), Clock::Instant::max());
}

TEST(FakeClockTest, SleepingForTheLongestDurationRecordsItWithoutWrapping) {
  FakeClock clock;
  const Clock::Instant before = clock.now();
  clock.sleep(Duration::max());
  ASSERT_EQ(clock.sleeps, std::vector<Duration>{Duration::max()});
  // A wrapped sum would put the clock before its starting point.
  EXPECT_GT(clock.now(), before);
}

}  // namespace
}  // namespace miner::test
