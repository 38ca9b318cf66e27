// The rig monitor shared by the supervisor's loop and the stats API's connection threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/rig_monitor.h"
#include "util/clock.h"

namespace miner::test {
namespace {

TEST(RigMonitorThreadsTest, ViewsWhileReportsRestartsAndChannelsChange) {
  SystemClock clock;
  RigMonitor rig(2, "rig1", {}, clock);
  StatusReport report;
  report.figures.chains = 10;
  const std::string text = encode_status_report(report);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<std::uint64_t> seen{0};
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        const RigView view = rig.view();
        for (const MinerFigures& f : view.figures) seen += f.chains;
        seen += rig.total().chains;
      }
    });
  for (int i = 0; i < 2000; ++i) {
    const unsigned card = static_cast<unsigned>(i % 2);
    if (i % 100 < 2) {  // each card starts 20 times
      rig.open_channel(card);
      rig.child_started(card, true);
    }
    rig.receive(card, text);
    (void)rig.overdue(card);
  }
  done = true;
  for (auto& t : readers) t.join();
  const RigView view = rig.view();
  EXPECT_EQ(view.figures[0].chains, 10u);
  EXPECT_EQ(view.children[0].restarts, 19u);
  EXPECT_EQ(view.children[1].restarts, 19u);
}

}  // namespace
}  // namespace miner::test
