#include "app/supervisor.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/api_bind.h"
#include "app/cli.h"
#include "app/stats_routes.h"
#include "app/stats_server.h"
#include "util/printable.h"

namespace miner {
namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kRestartPause = 3s;
static_assert(kRestartPause % 1s == Clock::Duration::zero(), "the restart line names whole seconds");
// A card whose instance ends this soon after its start is failing: its next start waits a
// back-off that begins at kRestartPause and doubles up to kMaxBackoff, and starts afresh once an
// instance has run kSteadyRun.
constexpr Clock::Duration kQuickExit = 30s;
constexpr Clock::Duration kMaxBackoff = 5min;
constexpr Clock::Duration kSteadyRun = 10min;
constexpr Clock::Duration kPassPause = 2s;
// How long stopping children get to end before they are killed, and how often they are checked.
constexpr Clock::Duration kStopGrace = 5s;
constexpr Clock::Duration kKillGrace = 1s;
constexpr Clock::Duration kStopPoll = 50ms;

const char* signal_name(int signal) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
      {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
      {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
      {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
  };
  for (const auto& [number, name] : kNames)
    if (number == signal) return name;
  return nullptr;
}

std::string multi_gpu_line(unsigned cards, const std::string& worker) {
  const std::string shown = printable(worker);
  return "multi-GPU: " + std::to_string(cards) + " cards detected \u2014 launching one instance per card (workers " +
         shown + "-g0 \u2026 " + shown + "-g" + std::to_string(cards - 1) + ").";
}

// "3s": a pause as the restart lines name it.
std::string whole_seconds(Clock::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The restarts of one card.
struct RestartPlan {
  Clock::Instant started_at{};              // of the instance in the slot
  Clock::Duration backoff = kRestartPause;  // the pause after its next quick exit
  std::optional<Clock::Duration> pause;     // chosen for the exited instance, until a start succeeds
  std::optional<Clock::Instant> start_due;  // a start put off by a back-off longer than kRestartPause
};

// The pause before the next start of a card whose instance has ended, seen at `now`. A failed
// start keeps the pause chosen for the instance that ended.
Clock::Duration pause_after_exit(RestartPlan& plan, Clock::Instant now) {
  if (plan.pause) return *plan.pause;
  const Clock::Duration ran = now - plan.started_at;
  if (ran >= kSteadyRun) plan.backoff = kRestartPause;
  plan.pause = kRestartPause;
  if (ran < kQuickExit) {
    plan.pause = plan.backoff;
    plan.backoff = std::min(plan.backoff * 2, kMaxBackoff);
  }
  return *plan.pause;
}

bool still_running(Child& child) {
  auto state = child.try_wait();
  return state.ok() && !state->has_value();
}

bool any_running(std::vector<std::unique_ptr<Child>>& children) {
  bool running = false;
  for (auto& child : children) running = (child && still_running(*child)) || running;
  return running;
}

void wait_until_ended(std::vector<std::unique_ptr<Child>>& children, Clock& clock, Clock::Duration limit) {
  const Clock::Instant deadline = clock.now() + limit;
  while (any_running(children) && clock.now() < deadline) clock.sleep(kStopPoll);
}

// Passes `signal` on to every child still running, gives them kStopGrace to end, then kills
// the rest and reaps them.
void stop_children(std::vector<std::unique_ptr<Child>>& children, int signal, Clock& clock) {
  for (auto& child : children)
    if (child && still_running(*child)) child->send_signal(signal);
  wait_until_ended(children, clock, kStopGrace);
  bool killed = false;
  for (auto& child : children)
    if (child && still_running(*child)) {
      child->send_signal(SIGKILL);
      killed = true;
    }
  if (killed) wait_until_ended(children, clock, kKillGrace);
}

}  // namespace

std::string exit_status_text(const ChildExit& exit) {
  if (!exit.signaled) return "exit status: " + std::to_string(exit.code);
  std::string text = "signal: " + std::to_string(exit.code);
  if (const char* name = signal_name(exit.code)) text += std::string(" (") + name + ")";
  if (exit.core_dumped) text += " (core dumped)";
  return text;
}

namespace {

// Appends `--name value`; a value that begins with '-' goes attached (--name=value), since the child
// reads a separate argument that begins with '-' as an option.
void add_option(std::vector<std::string>& args, const std::string& name, const std::string& value) {
  if (value.starts_with('-')) {
    args.push_back(name + "=" + value);
  } else {
    args.push_back(name);
    args.push_back(value);
  }
}

}  // namespace

ChildCommand gpu_child_command(const std::string& program, unsigned index, const RunConfig& config) {
  const std::string card = std::to_string(index);
  // PCI bus order is the order of nvidia-smi's indices, which the thermal guard uses; CUDA's
  // default order (fastest first) could name another card.
  ChildCommand command{program, {}, {{"CUDA_VISIBLE_DEVICES", card}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}}};
  std::vector<std::string>& args = command.args;
  add_option(args, "--gpu-index", card);
  add_option(args, "--worker", config.worker + "-g" + card);
  add_option(args, "--wave", config.wave_auto ? std::string("auto") : std::to_string(config.wave));
  add_option(args, "--tpb", std::to_string(config.tpb));
  add_option(args, "--temp-max", std::to_string(config.temp_max));
  add_option(args, "--poll-secs", std::to_string(config.poll_secs));
  if (config.temp_resume > 0) add_option(args, "--temp-resume", std::to_string(config.temp_resume));
  if (config.verify_results) args.push_back("--verify-results");
  if (config.pool_url) add_option(args, "--pool-url", *config.pool_url);
  if (config.address) add_option(args, "--address", *config.address);
  // Only a solo-mode supervisor (an unlocked build) has a node to pass on; otherwise it is unused.
  if (const auto* solo = std::get_if<SoloMode>(&config.mode)) add_option(args, "--node", solo->node_base_url);
  if (config.kernel) add_option(args, "--kernel", kernel_argument(*config.kernel));
  if (config.self_test) args.push_back("--self-test");
  if (config.responsive) args.push_back("--responsive");
  if (config.bench_secs > 0) add_option(args, "--bench", std::to_string(config.bench_secs));
  if (config.summary_secs > 0) add_option(args, "--summary-secs", std::to_string(config.summary_secs));
  if (config.line_prefix) add_option(args, "--line-prefix", *config.line_prefix + "[gpu" + card + "] ");
  return command;
}

Result<std::unique_ptr<Child>> spawn_gpu_child(ChildSpawner& spawner, const std::string& program, unsigned index,
                                               const RunConfig& config) {
  auto child = spawner.spawn(gpu_child_command(program, index, config));
  if (!child) return std::move(child).error().context("spawn per-GPU child");
  return child;
}

namespace {

// Starts card `index`'s child; with a monitor, over a fresh status channel.
Result<std::unique_ptr<Child>> start_child(const SupervisorSeams& seams, const std::string& program, unsigned index,
                                           const RunConfig& config) {
  if (!seams.rig) return spawn_gpu_child(seams.spawner, program, index, config);
  ChildCommand command = gpu_child_command(program, index, config);
  if (const int fd = seams.rig->open_channel(index); fd >= 0) {
    command.pass_fd = fd;
    command.env.emplace_back(kStatusFdVariable, std::to_string(fd));
    if (config.api_bind) command.env.emplace_back(kCardTelemetryVariable, "1");
  }
  auto child = seams.spawner.spawn(command);
  seams.rig->child_started(index, child.ok());
  if (!child) return std::move(child).error().context("spawn per-GPU child");
  return child;
}

// With the operator's lines on (--summary-secs), one line per instance started.
void announce_start(const SupervisorSeams& seams, const RunConfig& config, unsigned index, const Child& child) {
  if (config.summary_secs == 0 || config.self_test) return;
  seams.console.out("GPU " + std::to_string(index) + " instance started: worker=" +
                    printable(config.worker + "-g" + std::to_string(index)) + " pid=" + std::to_string(child.pid()));
}

// Kills the child of card `index` with SIGKILL when its reports show it hung; the watch loop
// then restarts it as any exited child.
void kill_if_hung(const SupervisorSeams& seams, unsigned index, Child& child) {
  const auto quiet = seams.rig->overdue(index);
  if (!quiet || !still_running(child)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*quiet).count();
  seams.console.err("GPU " + std::to_string(index) + " instance: no wave completed for " + std::to_string(seconds) +
                    "s; killing it.");
  child.send_signal(SIGKILL);
  seams.rig->mark_killed(index);
}

// Starts one child per card into `slots`. Returns the stop signal that cut the launch short (the
// children started are stopped), 0 once all have started, or the spawn failure (the children
// started are stopped first).
Result<int> launch_children(std::vector<std::unique_ptr<Child>>& slots, const std::string& program,
                            const RunConfig& config, const SupervisorSeams& seams) {
  for (unsigned i = 0; i < slots.size(); ++i) {
    if (const int signal = seams.stop.signal()) {
      stop_children(slots, signal, seams.clock);
      return signal;
    }
    auto child = start_child(seams, program, i, config);
    if (!child) {
      stop_children(slots, SIGTERM, seams.clock);
      return std::move(child).error();
    }
    slots[i] = std::move(child.value());
    announce_start(seams, config, i, *slots[i]);
  }
  return 0;
}

}  // namespace

Result<int> run_supervisor(const RunConfig& config, unsigned cards, const SupervisorSeams& seams) {
  auto program = seams.find_program();
  if (!program) return std::move(program).error().context("resolve current exe");
  seams.console.out(multi_gpu_line(cards, config.worker));

  // Slot i holds the child last started for card i, also after it has exited.
  std::vector<std::unique_ptr<Child>> slots(cards);
  auto stop_all = [&](int signal) {
    stop_children(slots, signal, seams.clock);
    if (seams.rig) seams.console.out("final rig " + summary_line(seams.rig->total()));
    return signal;
  };
  auto launched = launch_children(slots, *program, config, seams);
  if (!launched || *launched != 0) return launched;
  std::vector<RestartPlan> plans(cards);
  for (RestartPlan& plan : plans) plan.started_at = seams.clock.now();
  // With a monitor and --summary-secs, the rig's total line at that period.
  const Clock::Duration total_period = saturating_seconds(config.summary_secs);
  std::optional<Clock::Instant> next_total;
  if (seams.rig && config.summary_secs > 0) next_total = saturating_add(seams.clock.now(), total_period);
  // A failed restart keeps the exited child in the slot: the next pass reports it and tries again.
  auto restart = [&](unsigned i) {
    if (auto child = start_child(seams, *program, i, config)) {
      slots[i] = std::move(child.value());
      announce_start(seams, config, i, *slots[i]);
      plans[i].started_at = seams.clock.now();
      plans[i].pause.reset();
    }
  };

  for (;;) {
    if (seams.rig) seams.rig->collect();
    if (next_total && seams.clock.now() >= *next_total) {
      seams.console.out("rig " + summary_line(seams.rig->total()));
      next_total = saturating_add(std::max(*next_total, seams.clock.now() - total_period), total_period);
    }
    for (unsigned i = 0; i < cards; ++i) {
      if (const int signal = seams.stop.signal()) return stop_all(signal);
      if (seams.rig) kill_if_hung(seams, i, *slots[i]);
      RestartPlan& plan = plans[i];
      if (plan.start_due) {
        // Waited out over the passes, so that the other cards are watched meanwhile.
        if (seams.clock.now() < *plan.start_due) continue;
        plan.start_due.reset();
        restart(i);
        continue;
      }
      auto state = slots[i]->try_wait();
      if (!state || !state->has_value()) continue;  // running, or not readable this pass
      if (seams.rig) seams.rig->child_exited(i, **state);
      const Clock::Duration pause = pause_after_exit(plan, seams.clock.now());
      if (pause > kRestartPause) {
        seams.console.err("GPU " + std::to_string(i) + " instance keeps failing (" + exit_status_text(**state) +
                          "); next start in " + whole_seconds(pause));
        plan.start_due = seams.clock.now() + pause;
        continue;
      }
      seams.console.err("GPU " + std::to_string(i) + " instance exited (" + exit_status_text(**state) +
                        "); restarting in " + whole_seconds(kRestartPause) + ".");
      seams.clock.sleep(kRestartPause);
      if (const int signal = seams.stop.signal()) return stop_all(signal);
      restart(i);
    }
    Clock::Duration pause = kPassPause;
    if (next_total) pause = std::clamp(*next_total - seams.clock.now(), Clock::Duration::zero(), kPassPause);
    seams.clock.sleep(pause);
  }
}

namespace {

// How a run of one instance per card names itself in the supervisor's lines.
struct OnceEachCard {
  std::string_view name;     // "self-test"
  std::string_view gerund;   // "self-testing"
  std::string_view success;  // "passed"
};

constexpr OnceEachCard kSelfTest{"self-test", "self-testing", "passed"};
constexpr OnceEachCard kBench{"bench", "benching", "succeeded"};

// Runs one child per card until every child has ended; restarts none. See run_self_test_supervisor.
Result<SupervisedCheck> run_once_each_card(const OnceEachCard& run, const RunConfig& config, unsigned cards,
                                           const SupervisorSeams& seams) {
  auto program = seams.find_program();
  if (!program) return std::move(program).error().context("resolve current exe");
  const std::string name(run.name);
  seams.console.out("multi-GPU: " + std::to_string(cards) + " cards detected \u2014 " + std::string(run.gerund) +
                    " each card in its own instance.");

  std::vector<std::unique_ptr<Child>> slots(cards);
  auto launched = launch_children(slots, *program, config, seams);
  if (!launched) return std::move(launched).error();
  if (*launched != 0) return SupervisedCheck{*launched, false};

  std::vector<bool> ended(cards, false);
  unsigned running = cards, failed = 0;
  for (;;) {
    if (const int signal = seams.stop.signal()) {
      stop_children(slots, signal, seams.clock);
      return SupervisedCheck{signal, false};
    }
    for (unsigned i = 0; i < cards; ++i) {
      if (ended[i]) continue;
      auto state = slots[i]->try_wait();
      if (state && !state->has_value()) continue;
      ended[i] = true;
      --running;
      // A child whose state cannot be read would be waited for for ever: it counts as failed.
      const std::string how = state ? exit_status_text(**state) : "state unreadable: " + state.error().one_line();
      if (!state || **state != ChildExit::exited(0)) {
        ++failed;
        seams.console.err("GPU " + std::to_string(i) + " " + name + " failed (" + how + ").");
      }
    }
    if (running == 0) break;
    seams.clock.sleep(kStopPoll);
  }
  if (failed == 0) {
    seams.console.out(name + " " + std::string(run.success) + " on all " + std::to_string(cards) + " cards");
    return SupervisedCheck{0, true};
  }
  seams.console.out(name + " FAILED on " + std::to_string(failed) + " of " + std::to_string(cards) + " cards");
  return SupervisedCheck{0, false};
}

// Runs `supervise` with the process's own termination signals, an interruptible clock and real
// child processes.
template <typename Supervise>
auto with_process_seams(Console& console, const ProgramFinder& find_program, Supervise supervise)
    -> decltype(supervise(std::declval<const SupervisorSeams&>())) {
  auto signals = TerminationSignals::install();
  if (!signals) return std::move(signals).error().context("catch termination signals");
  InterruptibleClock clock(**signals);
  SystemChildSpawner spawner;
  return supervise(SupervisorSeams{console, clock, spawner, **signals, find_program, nullptr});
}

}  // namespace

Result<SupervisedCheck> run_self_test_supervisor(const RunConfig& config, unsigned cards,
                                                 const SupervisorSeams& seams) {
  return run_once_each_card(kSelfTest, config, cards, seams);
}

Result<SupervisedCheck> run_bench_supervisor(const RunConfig& config, unsigned cards, const SupervisorSeams& seams) {
  return run_once_each_card(kBench, config, cards, seams);
}

Result<int> run_supervisor(const RunConfig& config, unsigned cards, Console& console,
                           const ProgramFinder& find_program) {
  return with_process_seams(console, find_program,
                            [&](const SupervisorSeams& seams) { return run_supervisor(config, cards, seams); });
}

Result<int> run_supervisor(const RunConfig& config, unsigned cards, Console& console, const RigSetup& setup,
                           const ProgramFinder& find_program) {
  SystemClock monitor_clock;  // read by the API's connection threads too
  RigMonitor rig(cards, config.worker, setup.watchdog, monitor_clock);
  std::unique_ptr<StatsServer> api;
  if (config.api_bind) {
    auto bind = parse_api_bind(*config.api_bind);
    if (!bind) return std::move(bind).error().context("start the stats API");
    StatsService service = stats_service(
        [&rig, &listed = setup.listed] {
          RigView view = rig.view();
          view.listed = listed;
          return view;
        },
        setup.build, monitor_clock, setup.history_period);
    auto started = StatsServer::start(*bind, config.api_token, std::move(service.routes), {}, std::move(service.tick));
    if (!started) return std::move(started).error().context("start the stats API");
    api = std::move(started.value());
    console.out(api_listening_line(*bind, api->port()));
  }
  // The server is stopped before the monitor it reads goes.
  return with_process_seams(console, find_program, [&](const SupervisorSeams& seams) {
    SupervisorSeams watched = seams;
    watched.rig = &rig;
    return run_supervisor(config, cards, watched);
  });
}

Result<SupervisedCheck> run_self_test_supervisor(const RunConfig& config, unsigned cards, Console& console,
                                                 const ProgramFinder& find_program) {
  return with_process_seams(console, find_program, [&](const SupervisorSeams& seams) {
    return run_self_test_supervisor(config, cards, seams);
  });
}

Result<SupervisedCheck> run_bench_supervisor(const RunConfig& config, unsigned cards, Console& console,
                                             const ProgramFinder& find_program) {
  return with_process_seams(console, find_program,
                            [&](const SupervisorSeams& seams) { return run_bench_supervisor(config, cards, seams); });
}

}  // namespace miner
