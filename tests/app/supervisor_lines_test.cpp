// The supervisor with the operator's lines on: --summary-secs goes to every child, and each start
// of an instance, first or restart, gets one line naming its worker and process id.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/supervisor.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner {
namespace {

using Args = std::vector<std::string>;

struct Started {
  ChildCommand command;
  int pid = 0;
  std::optional<ChildExit> exit;
};

class NumberedChild final : public Child {
 public:
  explicit NumberedChild(Started& s) : s_(s) {}
  Result<std::optional<ChildExit>> try_wait() override { return s_.exit; }
  void send_signal(int signal) override {
    if (!s_.exit) s_.exit = ChildExit::killed(signal);
  }
  int pid() const override { return s_.pid; }

 private:
  Started& s_;
};

class NumberedSpawner final : public ChildSpawner {
 public:
  Result<std::unique_ptr<Child>> spawn(const ChildCommand& command) override {
    started.push_back(std::make_unique<Started>(Started{command, 4100 + static_cast<int>(started.size()), {}}));
    return std::unique_ptr<Child>(new NumberedChild(*started.back()));
  }
  std::vector<std::unique_ptr<Started>> started;
};

class StopAfter final : public StopRequest {
 public:
  int signal() const override { return sig; }
  int sig = 0;
};

// Sleeps move a fake clock; the n-th sleep runs `script(n)`.
class ScriptClock final : public Clock {
 public:
  Instant now() override { return fake.now(); }
  std::int64_t wall_nanos() override { return fake.wall_nanos(); }
  void sleep(Duration d) override {
    fake.sleep(d);
    if (script) script(count++);
  }
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override { return sleep_as_scripted(*this, d, stop); }
  FakeClock fake;
  std::function<void(std::size_t)> script;
  std::size_t count = 0;
};

RunConfig rig_config(std::uint64_t summary_secs) {
  RunConfig config;
  config.worker = "rig1";
  config.summary_secs = summary_secs;
  config.mode = SoloMode{"http://127.0.0.1:1"};
  return config;
}

TEST(SupervisorLinesTest, EachStartIsAnnouncedAndSummarySecsIsForwarded) {
  RecordingConsole console;
  ScriptClock clock;
  NumberedSpawner spawner;
  StopAfter stop;
  clock.script = [&](std::size_t n) {
    if (n == 0) spawner.started[1]->exit = ChildExit::exited(75);
    if (n == 2) stop.sig = SIGTERM;
  };
  const RunConfig config = rig_config(30);
  auto r = run_supervisor(config, 2, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      console.texts(Stream::Out),
      (Args{"multi-GPU: 2 cards detected \u2014 launching one instance per card (workers rig1-g0 \u2026 rig1-g1).",
            "GPU 0 instance started: worker=rig1-g0 pid=4100", "GPU 1 instance started: worker=rig1-g1 pid=4101",
            "GPU 1 instance started: worker=rig1-g1 pid=4102"}));
  for (const auto& s : spawner.started) {
    const Args& a = s->command.args;
    const auto at = std::find(a.begin(), a.end(), "--summary-secs");
    ASSERT_NE(at, a.end());
    EXPECT_EQ(*(at + 1), "30");
    EXPECT_EQ(std::find(a.begin(), a.end(), "--api-bind"), a.end());
  }
}

TEST(SupervisorLinesTest, WithoutSummarySecsNothingIsAddedToTheLinesOrTheChildren) {
  const ChildCommand c = gpu_child_command("/bin/m", 0, rig_config(0));
  EXPECT_EQ(std::find(c.args.begin(), c.args.end(), "--summary-secs"), c.args.end());
  RecordingConsole console;
  ScriptClock clock;
  NumberedSpawner spawner;
  StopAfter stop;
  clock.script = [&](std::size_t) { stop.sig = SIGTERM; };
  ASSERT_TRUE(
      run_supervisor(rig_config(0), 2, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }}));
  EXPECT_EQ(console.texts(Stream::Out).size(), 1u);
}

}  // namespace
}  // namespace miner
