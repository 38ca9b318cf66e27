// The status page's history: a fixed ring of points per card, one per period of its clock, gaps
// for a stale card, a figure not read and periods without a sample.
#include "app/card_history.h"

#include <gtest/gtest.h>

#include "util/clock.h"

namespace miner::test {
namespace {

using std::chrono::seconds;

// A view of `rates.size()` cards with those rates and temperatures; `stale` marks cards stale.
StatsView view_of(std::vector<std::uint64_t> rates, std::vector<std::optional<std::uint32_t>> temperatures,
                  std::vector<bool> stale = {}) {
  StatsView view;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    MinerFigures f;
    f.gpu = static_cast<std::uint32_t>(i);
    f.device_rate = rates[i];
    f.temperature = temperatures[i];
    view.figures.push_back(f);
  }
  for (const bool s : stale) view.children.push_back(RigChild{s, 0, std::nullopt});
  return view;
}

std::vector<std::optional<double>> rates(const std::vector<HistoryPoint>& points) {
  std::vector<std::optional<double>> out;
  for (const auto& p : points) out.push_back(p.rate);
  return out;
}

TEST(CardHistoryTest, OnePointPerPeriodOfTheClock) {
  FakeClock clock;
  CardHistory history(clock, seconds(10), 4);
  EXPECT_EQ(history.next_due(), clock.now());
  EXPECT_TRUE(history.sample(view_of({100}, {60})));
  EXPECT_EQ(history.next_due(), clock.now() + seconds(10));
  clock.advance(seconds(9));
  EXPECT_FALSE(history.sample(view_of({999}, {99})));  // the same period
  clock.advance(seconds(1));
  EXPECT_TRUE(history.sample(view_of({200}, {61})));
  clock.advance(seconds(12));  // late within the next period: still one point, no gap
  EXPECT_TRUE(history.sample(view_of({300}, {62})));
  EXPECT_EQ(history.next_due(), clock.now() + seconds(8));  // periods run from the first sample
  const std::vector<HistoryPoint> want = {{100, 60}, {200, 61}, {300, 62}};
  EXPECT_EQ(history.points(0), want);
  EXPECT_EQ(history.cards(), 1u);
  EXPECT_TRUE(history.points(1).empty());
}

TEST(CardHistoryTest, KeepsTheNewestCapacityPointsInOrderAcrossTheWrap) {
  FakeClock clock;
  CardHistory history(clock, seconds(10), 3);
  for (std::uint64_t r = 1; r <= 7; ++r) {
    history.sample(view_of({r, 10 * r}, {50, 70}));
    clock.advance(seconds(10));
  }
  EXPECT_EQ(rates(history.points(0)), (std::vector<std::optional<double>>{5, 6, 7}));
  EXPECT_EQ(rates(history.points(1)), (std::vector<std::optional<double>>{50, 60, 70}));
}

TEST(CardHistoryTest, AStaleCardAnUnreadTemperatureAndMissedPeriodsAreGaps) {
  FakeClock clock;
  CardHistory history(clock, seconds(10), 8);
  history.sample(view_of({100, 200}, {60, std::nullopt}, {false, false}));
  clock.advance(seconds(10));
  history.sample(view_of({100, 200}, {60, 70}, {false, true}));  // card 1 stale: its last figures are old
  clock.advance(seconds(30));                                    // two periods without a sample
  history.sample(view_of({150, 250}, {61, 71}, {false, false}));
  const std::vector<HistoryPoint> card0 = {{100, 60}, {100, 60}, {}, {}, {150, 61}};
  const std::vector<HistoryPoint> card1 = {{200, std::nullopt}, {}, {}, {}, {250, 71}};
  EXPECT_EQ(history.points(0), card0);
  EXPECT_EQ(history.points(1), card1);

  // An absence longer than the ring leaves gaps only, then the new point.
  clock.advance(seconds(1000));
  history.sample(view_of({1, 2}, {3, 4}, {false, false}));
  const auto points = history.points(0);
  ASSERT_EQ(points.size(), 8u);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) EXPECT_EQ(points[i], HistoryPoint{}) << i;
  EXPECT_EQ(points.back(), (HistoryPoint{1, 3}));
}

TEST(CardHistoryTest, ACardSeenLaterHasGapsBeforeItsFirstPoint) {
  FakeClock clock;
  CardHistory history(clock, seconds(10), 4);
  history.sample(view_of({100}, {60}));
  clock.advance(seconds(10));
  history.sample(view_of({110, 210}, {61, 71}));
  EXPECT_EQ(history.points(1), (std::vector<HistoryPoint>{{}, {210, 71}}));
}

TEST(CardHistoryTest, TheDefaultsAreAnHourAtTenSeconds) {
  FakeClock clock;
  CardHistory history(clock);
  EXPECT_EQ(history.period(), seconds(10));
  EXPECT_EQ(history.capacity(), 360u);
  for (int i = 0; i < 400; ++i) {
    history.sample(view_of({static_cast<std::uint64_t>(i)}, {50}));
    clock.advance(seconds(10));
  }
  const auto points = history.points(0);
  ASSERT_EQ(points.size(), 360u);
  EXPECT_EQ(points.front().rate, 40);
  EXPECT_EQ(points.back().rate, 399);
}

}  // namespace
}  // namespace miner::test
