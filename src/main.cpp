// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/gpu_pinning.h"
#include "app/stats_documents.h"
#include "app/stats_server.h"
#include "app/status_reporter.h"
#include "app/supervisor.h"
#include "build_settings.h"
#include "core/pow.h"
#include "gpu/gpu_grind.h"
#include "mining/bench.h"
#include "mining/gpu_device.h"
#include "mining/jobs.h"
#include "mining/responsive.h"
#include "mining/result_check.h"
#include "mining/self_test.h"
#include "mining/stats.h"
#include "mining/stats_recorders.h"
#include "mining/submit.h"
#include "mining/watchdog.h"
#include "mining/wave_calibration.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "net/signature.h"
#include "util/console.h"
#include "util/process.h"
#include "util/termination.h"
#include "version.h"

namespace {

miner::BuildSettings settings() {
  return {miner::build::kPoolLocked, miner::build::kOfficialPoolHost, miner::build::kDevAddress,
          miner::build::kPoolSigningSeed, miner::build::kPoolSigDomain};
}

// The pool threads of a real run, never stopped: they run until the process ends. With a tip
// signal the long-poll publishes through it, without one through a plain signal over the tip cell.
class DetachedPoolThreads final : public miner::PoolThreadStarter {
 public:
  DetachedPoolThreads(const miner::RunConfig& config, const miner::PoolSigner& signer, miner::SharedCell tip,
                      std::shared_ptr<miner::TipSignal> tip_signal, miner::SharedCell hashrate, miner::Console& console)
      : config_(config),
        signer_(signer),
        tip_(std::move(tip)),
        tip_signal_(std::move(tip_signal)),
        hashrate_(std::move(hashrate)),
        console_(console) {}

  void start() override {
    const auto& pool = std::get<miner::PoolMode>(config_.mode);
    // Never freed: the threads use what it holds until the process ends.
    struct Running {
      miner::SharedCell tip, hashrate;
      std::shared_ptr<miner::TipSignal> tip_signal;
      miner::SystemClock clock;
      std::optional<miner::PoolThreads> threads;
    };
    auto* running = new Running{
        tip_, hashrate_, tip_signal_ ? tip_signal_ : std::make_shared<miner::TipSignal>(*tip_), {}, std::nullopt};
    running->threads.emplace(miner::HeartbeatIdentity{pool.pool_base_url, pool.address_text, config_.worker, signer_},
                             *running->tip_signal, *running->hashrate, miner::make_stoppable_http_client,
                             running->clock, console_);
    running->threads->start();
  }

 private:
  const miner::RunConfig& config_;
  const miner::PoolSigner& signer_;
  miner::SharedCell tip_;
  std::shared_ptr<miner::TipSignal> tip_signal_;
  miner::SharedCell hashrate_;
  miner::Console& console_;
};

#ifdef MINER_TEST_WATCHDOG_SECONDS  // test executables only: a watchdog that fires within seconds
// A later wave is overdue after max(MINER_TEST_WATCHDOG_SECONDS, 5 x the longest); the first, which
// has no longest to go by, gets MINER_TEST_WATCHDOG_FIRST_SECONDS (by default the same).
#ifndef MINER_TEST_WATCHDOG_FIRST_SECONDS
#define MINER_TEST_WATCHDOG_FIRST_SECONDS MINER_TEST_WATCHDOG_SECONDS
#endif
constexpr miner::WatchdogLimits kWatchdogLimits{std::chrono::seconds(MINER_TEST_WATCHDOG_SECONDS), 5,
                                                std::chrono::seconds(MINER_TEST_WATCHDOG_FIRST_SECONDS)};
#else
constexpr miner::WatchdogLimits kWatchdogLimits{};
#endif

// Ends the process with the watchdog's status when a wave hangs. In pool mode the end waits for
// one heartbeat to carry the zeroed hashrate (its period and its time limit).
void start_watchdog(const miner::RunConfig& config, std::shared_ptr<const miner::WaveWatch> waves,
                    miner::SharedCell hashrate, miner::Console& console) {
  const miner::Clock::Duration report_time =
      config.pool_mode() ? miner::kHeartbeatInterval + miner::kHeartbeatTimeLimit : miner::Clock::Duration::zero();
  try {
    std::thread([waves = std::move(waves), hashrate = std::move(hashrate), &console, report_time] {
      miner::SystemClock clock;
      std::_Exit(miner::watch_waves(*waves, clock, console, *hashrate, report_time, [] { return true; }));
    }).detach();
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
}

// What has to happen between a stop signal and the end of the run: in --responsive mode the
// queued results go out first. Set once before mining starts.
struct StopHooks {
  std::mutex mutex;
  std::function<void()> before_end;
};

// Prints a summary line every `period` (none when it is 0) and, once SIGINT or SIGTERM arrives,
// runs the stop hook and prints the closing line; then ends the process by that signal as its
// default action would.
void watch_summaries(std::unique_ptr<miner::TerminationSignals> signals, const miner::MinerStats& stats,
                     std::uint64_t period, StopHooks& hooks, miner::Console& console) {
  using namespace std::chrono;
  const auto wait = period > 0 ? miner::saturating_seconds(period) : miner::Clock::Duration(hours(24));
  auto next = steady_clock::now() + wait;
  for (;;) {
    const auto left = next - steady_clock::now();
    if (left > steady_clock::duration::zero()) signals->wait_for(left);
    if (const int signal = signals->signal()) {
      std::function<void()> before_end;
      {
        const std::lock_guard lock(hooks.mutex);
        before_end = hooks.before_end;
      }
      if (before_end) before_end();
      console.out("final " + miner::summary_line(stats.snapshot()));
      signals.reset();  // the default actions are back
      std::raise(signal);
      std::_Exit(128 + signal);  // not reached: the signal ends the process
    }
    if (steady_clock::now() < next) continue;
    if (period > 0) console.out(miner::summary_line(stats.snapshot()));
    next += wait;
  }
}

// Catches SIGINT and SIGTERM for the summary watcher. A signal the process was started ignoring
// stays ignored: it never ended the run before.
void start_summaries(const miner::RunConfig& config, const miner::MinerStats& stats, StopHooks& hooks,
                     miner::Console& console) {
  struct sigaction int_before {
  }, term_before{};
  sigaction(SIGINT, nullptr, &int_before);
  sigaction(SIGTERM, nullptr, &term_before);
  auto signals = miner::TerminationSignals::install();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (int_before.sa_handler == SIG_IGN) sigaction(SIGINT, &ignore, nullptr);
  if (term_before.sa_handler == SIG_IGN) sigaction(SIGTERM, &ignore, nullptr);
  if (!signals) return;
  try {
    std::thread(watch_summaries, std::move(signals.value()), std::cref(stats), config.summary_secs, std::ref(hooks),
                std::ref(console))
        .detach();
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
}

// Under a supervisor that passed a status channel: this child's figures and wave progress, sent
// to it every few seconds.
void start_status_channel(const miner::MinerStats& stats, std::shared_ptr<const miner::WaveWatch> waves) {
  const auto fd = miner::adopt_status_fd(std::getenv(miner::kStatusFdVariable));
  if (!fd) return;
  // Never stopped nor freed: the reports go out until the process ends.
  auto* reports = new miner::StatusReports(*fd, *new miner::SystemClock, [&stats, waves = std::move(waves)] {
    miner::SystemClock clock;
    auto seconds = [](const std::optional<miner::Clock::Duration>& d) -> std::optional<double> {
      if (!d) return std::nullopt;
      return std::chrono::duration<double>(*d).count();
    };
    const miner::WaveWatch::Progress progress = waves->progress(clock.now());
    return miner::StatusReport{stats.snapshot(), seconds(progress.in_flight), seconds(progress.longest),
                               seconds(progress.since_returned)};
  });
  reports->start();
}

miner::BuildInfo build_info(const miner::BuildSettings& build) {
  return {std::string(miner::kVersion), MINER_DEVICE_NAME, build.pool_locked};
}

// Serves the stats API of this process's figures, when --api-bind asks for it.
miner::Result<std::unique_ptr<miner::StatsServer>> start_api(const miner::RunConfig& config,
                                                             const miner::BuildSettings& build,
                                                             const miner::MinerStats& stats) {
  if (!config.api_bind) return std::unique_ptr<miner::StatsServer>{};
  auto bind = miner::parse_api_bind(*config.api_bind);
  if (!bind) return std::move(bind).error();
  const miner::BuildInfo info = build_info(build);
  miner::StatsServer::Routes routes;
  routes["/metrics"] = [&stats, info] {
    const miner::MinerFigures figures = stats.snapshot();
    return miner::StatsDocument{"text/plain; version=0.0.4; charset=utf-8", miner::metrics_text({&figures, 1}, info)};
  };
  routes["/summary"] = [&stats, info] {
    const miner::MinerFigures figures = stats.snapshot();
    return miner::StatsDocument{"application/json", miner::summary_json({&figures, 1}, info)};
  };
  auto started = miner::StatsServer::start(*bind, config.api_token, std::move(routes));
  if (!started) return std::move(started).error().context("start the stats API");
  return std::move(started.value());
}

// --responsive: the poll, the temperature and the submissions on threads of their own, each with
// its own client or runner, and a stop signal that lets the queued results go out first.
int mine_responsive(miner::MiningContext& ctx, const miner::PoolSigner& signer, miner::PoolThreadStarter& threads,
                    const miner::BuildSettings& build, StopHooks& hooks, miner::Console& console) {
  auto poll_client = miner::make_http_client(miner::kFetchClientLimits);
  if (!poll_client) {
    console.err("Error: " + std::move(poll_client).error().context("build poll HTTP client").multi_line());
    return 1;
  }
  miner::HttpWorkSource poll_work(ctx.config, **poll_client, signer);
  miner::SystemClock clock;
  miner::SystemCommandRunner commands;
  // A polled tip stops the wave in flight, as a pushed one does.
  miner::PolledTip tip([] { miner::GpuGrindDevice::raise_abort_flag(); });
  miner::PollWatch poll(poll_work, clock, console, ctx.config.poll_interval, tip);
  miner::TemperatureWatch temperature(commands, ctx.config.gpu_index);
  miner::SubmissionQueue submissions;
  miner::ResponsiveHost host{poll, temperature, submissions, tip};
  miner::ResponsiveThreads host_threads(host, ctx.results, clock, console, ctx.config.temp_max);
  {
    const std::lock_guard lock(hooks.mutex);
    hooks.before_end = [&submissions] { submissions.drain(miner::kSubmissionDrainLimit); };
  }
  ctx.responsive = &host;
  // Returns only with the thermal cutoff; the process then ends at once, threads and all.
  std::_Exit(miner::run_jobs(ctx, threads, build.dev_address, static_cast<std::uint32_t>(getpid())));
}

// Builds the start-up clients and mines; returns only with the status that ends the run.
int mine(const miner::RunConfig& config, const miner::BuildSettings& build, miner::GrindDevice& card,
         miner::Console& console) {
  auto clients = miner::build_startup_clients();
  if (!clients) {
    console.err("Error: " + clients.error().multi_line());
    return 1;
  }
  const miner::PoolSigner signer{build.pool_signing_seed, build.pool_sig_domain};
  miner::SystemClock clock;
  auto tip_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto hashrate_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Never freed: the summary watcher and the API read them until the process ends, also after
  // mine() has returned its status.
  auto& stats = *new miner::MinerStats(
      {config.gpu_index, config.worker, miner::GpuGrindDevice::kernel_name(config.kernel.value_or(GPU_KERNEL_DEFAULT)),
       config.wave, config.temp_max},
      clock, *hashrate_cell);
  auto& hooks = *new StopHooks;

  // The loops see the real seams through recorders that feed the stats.
  miner::PoolReachability reachability(console, clock, config.summary_secs > 0);
  miner::ReachabilityClient fetch(*clients->fetch, reachability);
  miner::ReachabilityClient submit(*clients->submit, reachability);
  miner::ReachabilityClient block_submit(*clients->block_submit, reachability);
  miner::SystemCommandRunner system_commands;
  miner::StatsCommandRunner commands(system_commands, stats);
  miner::StatsDevice counted(card, stats, clock);
  auto waves =
      std::make_shared<miner::WaveWatch>(kWatchdogLimits);  // shared with the watchdog thread, which outlives mine()
  miner::WatchedDevice device(counted, *waves, clock);
  miner::HttpWorkSource http_work(config, fetch, signer);
  miner::StatsWorkSource work(http_work, miner::fee_address_for(config, build.dev_address), stats, clock);
  miner::HttpResultSink http_results(config, submit, block_submit, signer, console, clock);
  miner::StatsResultSink sent(
      http_results, [&http_results] { return http_results.accepted_blocks().size(); }, stats, reachability);
  std::optional<miner::ResultChecker> checker;
  std::optional<miner::CheckedResultSink> checked;
  if (config.verify_results)
    checked.emplace(sent, checker.emplace(config.gpu_index, miner::POW_ITERS, console, clock,
                                          [&stats] { stats.result_invalid(); }));
  miner::ResultSink& results = checked ? static_cast<miner::ResultSink&>(*checked) : sent;

  auto api = start_api(config, build, stats);
  if (!api) {
    console.err("Error: " + api.error().multi_line());
    return 1;
  }
  start_summaries(config, stats, hooks, console);
  start_status_channel(stats, waves);

  // --responsive: a pushed tip above the job's height stops the wave in flight.
  std::shared_ptr<miner::TipSignal> tip_signal;
  if (config.responsive)
    tip_signal = std::make_shared<miner::TipSignal>(*tip_cell, [] { miner::GpuGrindDevice::raise_abort_flag(); });
  DetachedPoolThreads threads(config, signer, tip_cell, tip_signal, hashrate_cell, console);
  miner::MiningContext ctx{config, clock, console, commands, device, work, results, *tip_cell, *hashrate_cell};
  ctx.tip_signal = tip_signal.get();
  start_watchdog(config, waves, hashrate_cell, console);
  if (config.responsive) return mine_responsive(ctx, signer, threads, build, hooks, console);
  return miner::run_jobs(ctx, threads, build.dev_address, static_cast<std::uint32_t>(getpid()));
}

// The kernel variants a self-test or bench runs: every variant of the build, each on its own
// device (without --kernel, or with --kernel all), or the one --kernel names.
class KernelVariants {
 public:
  explicit KernelVariants(const miner::RunConfig& config) {
    if (!config.kernel || *config.kernel == miner::RunConfig::kEveryKernel) {
      for (int k = 1; k < miner::GpuGrindDevice::kernel_count(); ++k) add(k);
    } else {
      add(config.kernel.value_or(GPU_KERNEL_DEFAULT));
    }
  }
  std::span<const miner::KernelVariant> list() const { return variants_; }

 private:
  void add(int kernel) {
    names_.push_back(std::make_unique<std::string>(miner::GpuGrindDevice::kernel_name(kernel)));
    devices_.push_back(std::make_unique<miner::GpuGrindDevice>(kernel));
    variants_.push_back({*names_.back(), *devices_.back()});
  }
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<miner::GpuGrindDevice>> devices_;
  std::vector<miner::KernelVariant> variants_;
};

// Grinds the known answers on this process's card with the kernel variants of the run.
int self_test(const miner::RunConfig& config, miner::Console& console) {
  const KernelVariants variants(config);
  const std::string prefix =
      config.gpu_index_given ? "self-test gpu=" + std::to_string(config.gpu_index) : std::string("self-test");
  return miner::run_self_test(variants.list(), config.tpb, prefix, console).exit_status();
}

// Benches this process's card with the kernel variants of the run.
int bench(const miner::RunConfig& config, miner::Console& console) {
  const KernelVariants variants(config);
  miner::SystemClock clock;
  const std::string prefix =
      config.gpu_index_given ? "bench gpu=" + std::to_string(config.gpu_index) + ":" : std::string("bench:");
  return miner::run_bench(miner::GpuGrindDevice::device_info(), variants.list(), config.tpb, config.wave,
                          config.bench_secs, prefix, clock, console);
}

// Ends a self-test or bench that ran on every card, each in its own child: 0 only when every card's
// run succeeded.
int once_each_card_status(const miner::Result<miner::SupervisedCheck>& ended, miner::Console& console) {
  if (!ended) {
    console.err("Error: " + ended.error().multi_line());
    return 1;
  }
  if (ended->signal) return 128 + ended->signal;
  return ended->passed ? 0 : 1;
}

// Replaces the wave of a `--wave auto` run by the one calibrated on `device`, the device the run
// mines with, and prints how it was chosen.
miner::Status calibrate_auto_wave(miner::RunConfig& config, miner::GrindDevice& device, miner::Console& console) {
  miner::SystemClock clock;
  auto choice = miner::calibrate_wave(miner::GpuGrindDevice::device_info(), device, config.tpb, clock);
  if (!choice) return std::move(choice).error().context("calibrate --wave auto");
  console.out(miner::wave_choice_line(*choice));
  config.wave = choice->wave;
  return miner::ok_status();
}

int run(int argc, char** argv, miner::Console& console) {
  miner::ParseOutcome parsed = miner::parse_command_line(argc, argv, console);
  if (!parsed.line) return parsed.exit_status;

  const miner::BuildSettings build = settings();
  auto config = miner::build_run_config(*parsed.line, build);
  if (!config) {
    console.err("Error: " + config.error().multi_line());
    return 1;
  }
  // A kernel number the build does not have is refused once, here, before any child starts.
  if (config->kernel && *config->kernel != miner::RunConfig::kEveryKernel) {
    if (auto selected = miner::GpuGrindDevice::select_kernel(*config->kernel); !selected) {
      console.err("Error: " + selected.error().multi_line());
      return 1;
    }
  }
  miner::ProcessEnvironment environment;
  miner::pin_cuda_device(*config, environment, console);
  if (!config->gpu_index_given) {
    miner::SystemCommandRunner runner;
    if (const unsigned cards = miner::count_gpus(runner); cards >= 2) {
      if (config->self_test)
        return once_each_card_status(miner::run_self_test_supervisor(*config, cards, console), console);
      if (config->bench_secs > 0)
        return once_each_card_status(miner::run_bench_supervisor(*config, cards, console), console);
      auto stopped =
          miner::run_supervisor(*config, cards, console, miner::RigSetup{build_info(build), kWatchdogLimits});
      if (!stopped) {
        console.err("Error: " + stopped.error().multi_line());
        return 1;
      }
      return 128 + *stopped;  // ended by a signal, passed on to the children
    }
  }
  if (config->self_test) return self_test(*config, console);
  if (config->bench_secs > 0) return bench(*config, console);
  miner::GpuGrindDevice device;
  if (config->wave_auto) {
    if (auto calibrated = calibrate_auto_wave(*config, device, console); !calibrated) {
      console.err("Error: " + calibrated.error().multi_line());
      return 1;
    }
  }
  console.out(miner::banner(*config));
  const int status = mine(*config, build, device, console);
  // The pool threads are detached and still running: end at once, without static clean-up.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  miner::StdConsole console;
  return run(argc, argv, console);
}
