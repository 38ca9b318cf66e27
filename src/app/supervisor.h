// The multi-GPU supervisor: counts the cards, runs one child instance of the miner per card
// pinned to it, and restarts any child that exits; for a self-test or a bench, runs each child
// once and gathers their verdicts. It mines nothing itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/card_history.h"
#include "app/cli.h"
#include "app/gpu_listing.h"
#include "app/rig_monitor.h"
#include "app/stats_documents.h"
#include "mining/watchdog.h"
#include "util/child_process.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/error.h"
#include "util/process.h"
#include "util/termination.h"

namespace miner {

// "exit status: 75", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const ChildExit& exit);

// The child instance for card `index`: the supervisor's settings, pinned to that card.
ChildCommand gpu_child_command(const std::string& program, unsigned index, const RunConfig& config);

// Starts the child instance for card `index`; fails with "spawn per-GPU child".
Result<std::unique_ptr<Child>> spawn_gpu_child(ChildSpawner& spawner, const std::string& program, unsigned index,
                                               const RunConfig& config);

using ProgramFinder = std::function<Result<std::string>()>;

struct SupervisorSeams {
  Console& console;
  Clock& clock;  // the restart and pass pauses, the wait for stopping children
  ChildSpawner& spawner;
  const StopRequest& stop;
  ProgramFinder find_program;  // the program each child runs
  // With a monitor each child gets a status channel; a child whose reports show it hung is
  // killed, and the stop prints the rig's closing summary line.
  RigMonitor* rig = nullptr;
};

// Supervises `cards` children until a stop is requested, restarting each that exits (after 3 s,
// or a back-off doubling up to 5 minutes while its instances end within 30 s of their start),
// then passes the stop signal on to the children, waits a few seconds for them, kills any left
// and returns the signal.
// Fails with "resolve current exe" when the program cannot be found, and with the spawn
// failure when a child cannot be started during the first launch (the children already
// started are stopped first).
Result<int> run_supervisor(const RunConfig& config, unsigned cards, const SupervisorSeams& seams);

// The same with the process's own signals, child processes and clock. The children run
// `find_program()`, by default this executable.
Result<int> run_supervisor(const RunConfig& config, unsigned cards, Console& console,
                           const ProgramFinder& find_program = current_executable);

// How a rig is watched: the build the stats API names, the limits of the hung-child watchdog, and
// the cards "nvidia-smi -L" listed (their names and UUIDs for the stats API).
struct RigSetup {
  BuildInfo build;
  WatchdogLimits watchdog;
  std::vector<ListedGpu> listed = {};
  Clock::Duration history_period = kHistoryPeriod;  // of the status page's points
};

// The same with every child reporting over its status channel, watched for hangs, and with
// --api-bind the rig's stats API served from their reports (the children run without it).
// Fails with "start the stats API" before any child starts when it cannot listen.
Result<int> run_supervisor(const RunConfig& config, unsigned cards, Console& console, const RigSetup& setup,
                           const ProgramFinder& find_program = current_executable);

// How a multi-GPU self-test or bench ended.
struct SupervisedCheck {
  int signal = 0;       // the stop signal passed on to the children, or 0 when they all ended by themselves
  bool passed = false;  // every card's instance exited with status 0
};
using SupervisedSelfTest = SupervisedCheck;

// Runs the self-test on all `cards` cards at once, one child per card pinned to it, until every
// child has ended; restarts none. Prints the headline first, a line on standard error for each
// card whose instance did not pass as it ends, and the verdict line once all have ended. A stop
// request is passed on to the children as run_supervisor does. Fails as run_supervisor fails
// before and during its first launch.
Result<SupervisedCheck> run_self_test_supervisor(const RunConfig& config, unsigned cards, const SupervisorSeams& seams);

// The same with the process's own signals, child processes and clock.
Result<SupervisedCheck> run_self_test_supervisor(const RunConfig& config, unsigned cards, Console& console,
                                                 const ProgramFinder& find_program = current_executable);

// The bench on all `cards` cards, one child per card, as run_self_test_supervisor runs the
// self-test: "benching each card in its own instance", "GPU i bench failed (...)." and
// "bench succeeded on all N cards" or "bench FAILED on F of N cards".
Result<SupervisedCheck> run_bench_supervisor(const RunConfig& config, unsigned cards, const SupervisorSeams& seams);

// The same with the process's own signals, child processes and clock.
Result<SupervisedCheck> run_bench_supervisor(const RunConfig& config, unsigned cards, Console& console,
                                             const ProgramFinder& find_program = current_executable);

}  // namespace miner
