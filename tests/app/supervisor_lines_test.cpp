// The supervisor with the operator's lines on: --summary-secs goes to every child, and each start
// of an instance, first or restart, gets one line naming its worker and process id.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/supervisor.h"
#include "support/fake_spawner.h"
#include "support/fake_stop.h"
#include "support/scripted_clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner::test {
namespace {

using Args = std::vector<std::string>;

// A summary_secs of 0 leaves the operator's lines off, which the second test relies on.
RunConfig rig_config(std::uint64_t summary_secs) {
  RunConfig config;
  config.worker = "rig1";
  config.summary_secs = summary_secs;
  config.mode = SoloMode{"http://127.0.0.1:1"};
  return config;
}

TEST(SupervisorLinesTest, EachStartIsAnnouncedAndSummarySecsIsForwarded) {
  RecordingConsole console;
  ScriptedClock clock;
  FakeSpawner spawner{clock};
  FakeStop stop;
  // Sleeps are counted from 0. After sleep 0 card 1's first instance has exited with status 75,
  // sleep 1 is the pause before its restart, and the stop comes after sleep 2, once the new
  // instance is up. A stop at sleep 1 would end the run before the third start line.
  clock.after_sleep = [&](std::size_t n) {
    if (n == 0) spawner.started[1]->exit = ChildExit::exited(75);
    if (n == 2) stop.sig = SIGTERM;
  };
  const RunConfig config = rig_config(30);
  auto r = run_supervisor(config, 2, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }});
  ASSERT_TRUE(r.ok());
  // The process ids follow the order of the starts: 4100 and 4101 for the first launches, 4102 for
  // card 1's restart, which keeps its worker name.
  EXPECT_EQ(
      console.texts(Stream::Out),
      (Args{"multi-GPU: 2 cards detected \u2014 launching one instance per card (workers rig1-g0 \u2026 rig1-g1).",
            "GPU 0 instance started: worker=rig1-g0 pid=4100", "GPU 1 instance started: worker=rig1-g1 pid=4101",
            "GPU 1 instance started: worker=rig1-g1 pid=4102"}));
  for (const auto& s : spawner.started) {
    const Args& a = s->command.args;
    const auto at = std::find(a.begin(), a.end(), "--summary-secs");
    // Has to be an ASSERT, since the next check reads the argument after the one found.
    ASSERT_NE(at, a.end());
    EXPECT_EQ(*(at + 1), "30");
    EXPECT_EQ(std::find(a.begin(), a.end(), "--api-bind"), a.end());
  }
}

TEST(SupervisorLinesTest, WithoutSummarySecsNothingIsAddedToTheLinesOrTheChildren) {
  const ChildCommand c = gpu_child_command("/bin/m", 0, rig_config(0));
  EXPECT_EQ(std::find(c.args.begin(), c.args.end(), "--summary-secs"), c.args.end());
  RecordingConsole console;
  ScriptedClock clock;
  FakeSpawner spawner{clock};
  FakeStop stop;
  clock.after_sleep = [&](std::size_t) { stop.sig = SIGTERM; };
  ASSERT_TRUE(
      run_supervisor(rig_config(0), 2, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }}));
  // The one line is the multi-GPU headline; the two starts go unannounced.
  EXPECT_EQ(console.texts(Stream::Out).size(), 1u);
}

}  // namespace
}  // namespace miner::test
