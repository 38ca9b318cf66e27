#include "app/card_run.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/api_bind.h"
#include "app/signal_watch.h"
#include "app/stats_routes.h"
#include "app/stats_server.h"
#include "app/status_reporter.h"
#include "app/watchdog_thread.h"
#include "core/pow.h"
#include "mining/inline_host.h"
#include "mining/jobs.h"
#include "mining/mining_context.h"
#include "mining/pool_reachability.h"
#include "mining/responsive.h"
#include "mining/result_check.h"
#include "mining/run_recorder.h"
#include "mining/stats.h"
#include "mining/submit.h"
#include "mining/telemetry_thread.h"
#include "mining/temperature_thread.h"
#include "mining/temperature_watch.h"
#include "mining/thermal_guard.h"
#include "mining/thermometer.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "net/signature.h"
#include "net/tip_signal.h"
#include "util/owned_thread.h"
#include "util/process.h"
#include "util/stop_signal.h"

namespace miner {
namespace {

// Serves the stats API of this process's figures, when --api-bind asks for it.
Result<std::unique_ptr<StatsServer>> start_api(const RunConfig& config, const CardRunSetup& setup,
                                               const MinerStats& stats, Clock& clock, Console& console) {
  if (!config.api_bind) return std::unique_ptr<StatsServer>{};
  auto bind = parse_api_bind(*config.api_bind);
  if (!bind) return std::move(bind).error();
  StatsService service = stats_service([&stats, &listed = setup.listed] { return card_view(stats.snapshot(), listed); },
                                       setup.info, clock, setup.history_period);
  auto started = StatsServer::start(*bind, config.api_token, std::move(service.routes), {}, std::move(service.tick));
  if (!started) return std::move(started).error().context("start the stats API");
  console.out(api_listening_line(*bind, started.value()->port()));
  return std::move(started.value());
}

// Under a supervisor that passed a status channel: this child's figures and wave progress, sent
// to it every few seconds. Nothing without one.
std::unique_ptr<StatusReports> start_status_channel(const MinerStats& stats, const WaveWatch& waves, Clock& clock) {
  const auto fd = adopt_status_fd(std::getenv(kStatusFdVariable));
  if (!fd) return nullptr;
  auto reports = std::make_unique<StatusReports>(*fd, clock, [&stats, &waves, &clock] {
    auto seconds = [](const std::optional<Clock::Duration>& d) -> std::optional<double> {
      if (!d) return std::nullopt;
      return std::chrono::duration<double>(*d).count();
    };
    const WaveWatch::Progress progress = waves.progress(clock.now());
    return StatusReport{stats.snapshot(), seconds(progress.in_flight), seconds(progress.longest),
                        seconds(progress.since_returned)};
  });
  reports->start();
  return reports;
}

// The pool's heartbeat and long-poll, started by the job loop once the nonce partition is printed
// and stopped when this goes.
class RunPoolThreads final : public PoolThreadStarter {
 public:
  RunPoolThreads(const RunConfig& config, const PoolSigner& signer, TipSignal& tip,
                 const std::atomic<std::uint64_t>& hashrate_cell, Clock& clock, Console& console, TipFollower* follower)
      : config_(config),
        signer_(signer),
        tip_(tip),
        hashrate_cell_(hashrate_cell),
        clock_(clock),
        console_(console),
        follower_(follower) {}

  void start() override {
    const auto& pool = std::get<PoolMode>(config_.mode);
    threads_.emplace(HeartbeatIdentity{pool.pool_base_url, pool.address_text, config_.worker, signer_}, tip_,
                     hashrate_cell_, make_stoppable_http_client, clock_, console_, follower_);
    threads_->start();
  }

 private:
  const RunConfig& config_;
  const PoolSigner& signer_;
  TipSignal& tip_;
  const std::atomic<std::uint64_t>& hashrate_cell_;
  Clock& clock_;
  Console& console_;
  TipFollower* follower_;
  std::optional<PoolThreads> threads_;
};

// The payout address of the run's own jobs in pool mode; nothing in solo mode.
std::string own_address(const RunConfig& config) {
  const auto* pool = std::get_if<PoolMode>(&config.mode);
  return pool != nullptr ? pool->address_text : std::string();
}

// The host of the run's mode and its threads.
class ModeHost {
 public:
  ModeHost(const RunConfig& config, const PoolSigner& signer, GrindDevice& card, TipSignal& tip, ResultSink& results,
           RunEvents& events, WorkSource& work, Thermometer& thermometer, Clock& clock, Console& console) {
    if (!config.responsive) {
      inline_.emplace(config, clock, console, work, results, events, thermometer);
      return;
    }
    auto client = make_http_client(kFetchClientLimits);
    if (!client) {
      console.err("Error: " + std::move(client).error().context("build poll HTTP client").multi_line());
      return;
    }
    responsive_.emplace(config, signer, card, tip, results, events, clock, console, std::move(client).value());
  }
  // Nothing when the host could not be set up (the error is printed).
  MiningHost* get() {
    if (inline_) return &inline_->host;
    if (responsive_) return &responsive_->host;
    return nullptr;
  }
  // What follows the pushed tips on the long-poll thread: --responsive's push fetch.
  TipFollower* follower() { return responsive_ ? &responsive_->push : nullptr; }
  // A stop signal lets the queued results go out first, for a while.
  void drain() {
    if (responsive_) responsive_->submissions.drain(kSubmissionDrainLimit);
  }

 private:
  // The default mode: all on the grinding thread, but for the temperature once the tool has run
  // past its time limit, which a thread of its own reads from then on, with its own runner.
  struct Inline {
    Inline(const RunConfig& config, Clock& clock, Console& console, WorkSource& work, ResultSink& results,
           RunEvents& events, Thermometer& thermometer)
        : reader(commands, config.gpu_index, events),
          watch(reader, clock),
          reads(watch, clock, temperature_period(config.temp_max), console),
          host(config, clock, console, work, results, events, thermometer, watch, reads) {}

    SystemCommandRunner commands;
    Thermometer reader;
    TemperatureWatch watch;
    TemperatureThread reads;  // started by the host, stopped and joined when this goes
    InlineHost host;
  };

  // --responsive: the poll, the temperature and the submissions on threads of their own, each with
  // its own client or runner.
  struct Responsive {
    Responsive(const RunConfig& config, const PoolSigner& signer, GrindDevice& card, TipSignal& tip,
               ResultSink& results, RunEvents& events, Clock& clock, Console& console,
               std::unique_ptr<HttpClient> poll_client)
        : client(std::move(poll_client)),
          work(config, *client, signer, events),
          poll(work, clock, console, config.poll_interval, tip),
          push(own_address(config),
               [&config, &signer, &events](HttpClient& fetch_client, std::string_view address) {
                 return HttpWorkSource(config, fetch_client, signer, events).fetch(address);
               }),
          thermometer(commands, config.gpu_index, events),
          temperature(thermometer, clock),
          guard(config, clock, console),
          submissions(clock, console, events, &tip),
          host(card, tip, poll, push, temperature, guard, submissions),
          threads(host, results, clock, console, config.temp_max) {}

    std::unique_ptr<HttpClient> client;
    HttpWorkSource work;
    PollWatch poll;
    PushFetch push;  // fetches on the long-poll thread, which is joined before this goes
    SystemCommandRunner commands;
    Thermometer thermometer;
    TemperatureWatch temperature;
    ThermalGuard guard;
    SubmissionQueue submissions;
    ResponsiveHost host;
    ResponsiveThreads threads;  // last: stopped and joined first
  };

  std::optional<Inline> inline_;
  std::optional<Responsive> responsive_;
};

}  // namespace

RunEnd run_card(const CardRunSetup& setup, GrindDevice& card, Console& console) {
  const RunConfig& config = setup.config;
  auto clients = build_startup_clients();
  if (!clients) {
    console.err("Error: " + clients.error().multi_line());
    return {1, 0};
  }
  const PoolSigner signer{setup.build.pool_signing_seed, setup.build.pool_sig_domain};
  SystemClock clock;
  std::atomic<std::uint64_t> tip_cell{0};
  std::atomic<std::uint64_t> hashrate_cell{0};
  StopSignal stop;
  // With abortable waves (--responsive) a pushed or polled tip above the job's stops the wave in flight.
  TipSignal tip(tip_cell, config.responsive ? std::function<void()>([&card] { card.raise_abort(); }) : nullptr);
  MinerStats stats({config.gpu_index, config.worker, setup.kernel_name, config.wave, config.temp_max}, clock,
                   hashrate_cell);
  WaveWatch waves(setup.watchdog);
  PoolReachability reachability(console, clock, config.summary_secs > 0);
  std::optional<ResultChecker> checker;
  if (config.verify_results)
    checker.emplace(config.gpu_index, POW_ITERS, console, clock, [&stats] { stats.result_invalid(); });
  RunRecorder events(stats, waves, reachability, checker ? &*checker : nullptr);
  SystemCommandRunner commands;
  Thermometer thermometer(commands, config.gpu_index, events);
  HttpWorkSource work(config, *clients->fetch, signer, events);
  HttpResultSink results(config, *clients->submit, *clients->block_submit, signer, console, clock, events);

  auto api = start_api(config, setup, stats, clock, console);
  if (!api) {
    console.err("Error: " + api.error().multi_line());
    return {1, 0};
  }
  // The card's power, clocks and fan for the stats API: this process's, or a supervisor's that
  // serves one (it says so in the environment).
  std::optional<TelemetryThread> telemetry;
  if (config.api_bind || std::getenv(kCardTelemetryVariable) != nullptr)
    telemetry.emplace(NvmlLibrary::kFile, config.gpu_index, stats, clock, kTelemetryPeriod, console);
  SignalWatch signals(
      stats, config.summary_secs, config.responsive,
      [&stop, &card] {
        stop.request();
        card.raise_abort();
      },
      console);
  int status = 0;
  {
    const std::unique_ptr<StatusReports> reports = start_status_channel(stats, waves, clock);
    // In pool mode the watchdog's end waits for one heartbeat to carry the zeroed hashrate.
    const WatchdogThread watchdog(
        waves, config.pool_mode() ? kHeartbeatInterval + kHeartbeatTimeLimit : Clock::Duration::zero(), hashrate_cell,
        clock, console);
    ModeHost mode(config, signer, card, tip, results, events, work, thermometer, clock, console);
    MiningHost* host = mode.get();
    if (host == nullptr) return {1, 0};
    RunPoolThreads pool_threads(config, signer, tip, hashrate_cell, clock, console, mode.follower());
    MiningContext ctx{config, clock, console, card, work, *host, events, thermometer, tip, hashrate_cell, &stop};
    status = run_jobs(ctx, pool_threads, setup.build.dev_address, static_cast<std::uint32_t>(getpid()));
    if (signals.signal() != 0) mode.drain();
  }  // stopped and joined in the reverse order: pool threads, mode host, watchdog, status reports
  if (const int signal = signals.finish()) return {0, signal};
  return {status, 0};
}

}  // namespace miner
