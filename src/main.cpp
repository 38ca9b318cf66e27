// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/cli.h"
#include "app/gpu_pinning.h"
#include "app/stats_documents.h"
#include "app/stats_server.h"
#include "app/supervisor.h"
#include "build_settings.h"
#include "mining/bench.h"
#include "mining/gpu_device.h"
#include "mining/jobs.h"
#include "mining/self_test.h"
#include "mining/stats.h"
#include "mining/stats_recorders.h"
#include "mining/submit.h"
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

// The pool threads of a real run: detached, each with its own client.
class DetachedPoolThreads final : public miner::PoolThreadStarter {
 public:
  DetachedPoolThreads(const miner::RunConfig& config, const miner::PoolSigner& signer, miner::SharedCell tip,
                      miner::SharedCell hashrate, miner::Console& console)
      : config_(config), signer_(signer), tip_(std::move(tip)), hashrate_(std::move(hashrate)), console_(console) {}

  void start() override {
    const auto& pool = std::get<miner::PoolMode>(config_.mode);
    miner::start_pool_threads({pool.pool_base_url, pool.address_text, config_.worker, signer_}, tip_, hashrate_,
                              miner::make_http_client, std::make_shared<miner::SystemClock>(), console_);
  }

 private:
  const miner::RunConfig& config_;
  const miner::PoolSigner& signer_;
  miner::SharedCell tip_, hashrate_;
  miner::Console& console_;
};

// Prints a summary line every `period` (none when it is 0) and, once SIGINT or SIGTERM arrives,
// the closing one; then ends the process by that signal as its default action would.
void watch_summaries(std::unique_ptr<miner::TerminationSignals> signals, const miner::MinerStats& stats,
                     std::uint64_t period, miner::Console& console) {
  using namespace std::chrono;
  const auto wait = period > 0 ? miner::saturating_seconds(period) : miner::Clock::Duration(hours(24));
  auto next = steady_clock::now() + wait;
  for (;;) {
    const auto left = next - steady_clock::now();
    if (left > steady_clock::duration::zero()) signals->wait_for(left);
    if (const int signal = signals->signal()) {
      console.out("final " + miner::summary_line(stats.snapshot()));
      signals.reset();  // the default actions are back
      std::raise(signal);
      return;
    }
    if (steady_clock::now() < next) continue;
    if (period > 0) console.out(miner::summary_line(stats.snapshot()));
    next += wait;
  }
}

miner::BuildInfo build_info(const miner::BuildSettings& build) {
  return {std::string(miner::kVersion), MINER_DEVICE_NAME, build.pool_locked};
}

// Builds the start-up clients and mines; returns only with the status that ends the run.
int mine(const miner::RunConfig& config, const miner::BuildSettings& build, miner::Console& console) {
  auto clients = miner::build_startup_clients();
  if (!clients) {
    console.err("Error: " + clients.error().multi_line());
    return 1;
  }
  const miner::PoolSigner signer{build.pool_signing_seed, build.pool_sig_domain};
  miner::SystemClock clock;
  auto tip_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto hashrate_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  miner::MinerStats stats({config.gpu_index, config.worker, "default", config.wave, config.temp_max}, clock,
                          *hashrate_cell);

  // The loops see the real seams through recorders that feed the stats.
  miner::PoolReachability reachability(console, clock, config.summary_secs > 0);
  miner::ReachabilityClient fetch(*clients->fetch, reachability);
  miner::ReachabilityClient submit(*clients->submit, reachability);
  miner::ReachabilityClient block_submit(*clients->block_submit, reachability);
  miner::SystemCommandRunner system_commands;
  miner::StatsCommandRunner commands(system_commands, stats);
  miner::GpuGrindDevice gpu;
  miner::StatsDevice device(gpu, stats, clock);
  miner::HttpWorkSource http_work(config, fetch, signer);
  miner::StatsWorkSource work(http_work, miner::fee_address_for(config, build.dev_address), stats, clock);
  miner::HttpResultSink http_results(config, submit, block_submit, signer, console, clock);
  miner::StatsResultSink results(
      http_results, [&http_results] { return http_results.accepted_blocks().size(); }, stats, reachability);

  std::unique_ptr<miner::StatsServer> api;
  if (config.api_bind) {
    auto bind = miner::parse_api_bind(*config.api_bind);
    if (!bind) {
      console.err("Error: " + bind.error().multi_line());
      return 1;
    }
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
    if (!started) {
      console.err("Error: " + started.error().context("start the stats API").multi_line());
      return 1;
    }
    api = std::move(started.value());
  }
  // A signal the process was started ignoring stays ignored: it never ended the run before.
  struct sigaction int_before {
  }, term_before{};
  sigaction(SIGINT, nullptr, &int_before);
  sigaction(SIGTERM, nullptr, &term_before);
  auto signals = miner::TerminationSignals::install();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (int_before.sa_handler == SIG_IGN) sigaction(SIGINT, &ignore, nullptr);
  if (term_before.sa_handler == SIG_IGN) sigaction(SIGTERM, &ignore, nullptr);
  if (signals)
    std::thread(watch_summaries, std::move(signals.value()), std::cref(stats), config.summary_secs, std::ref(console))
        .detach();

  DetachedPoolThreads threads(config, signer, tip_cell, hashrate_cell, console);
  miner::MiningContext ctx{config, clock, console, commands, device, work, results, *tip_cell, *hashrate_cell};
  return miner::run_jobs(ctx, threads, build.dev_address, static_cast<std::uint32_t>(getpid()));
}

// Grinds the known answers on this process's card with every kernel variant of the build.
int self_test(const miner::RunConfig& config, miner::Console& console) {
  miner::GpuGrindDevice device;
  const miner::KernelVariant variants[] = {{"default", device}};
  const std::string prefix =
      config.gpu_index_given ? "self-test gpu=" + std::to_string(config.gpu_index) : std::string("self-test");
  return miner::run_self_test(variants, config.tpb, prefix, console).exit_status();
}

// Benches this process's card with every kernel variant of the build.
int bench(const miner::RunConfig& config, miner::Console& console) {
  miner::GpuGrindDevice device;
  miner::SystemClock clock;
  const miner::KernelVariant variants[] = {{"default", device}};
  const std::string prefix =
      config.gpu_index_given ? "bench gpu=" + std::to_string(config.gpu_index) + ":" : std::string("bench:");
  return miner::run_bench(miner::GpuGrindDevice::device_info(), variants, config.tpb, config.wave, config.bench_secs,
                          prefix, clock, console);
}

// Self-tests every card, each in its own child; ends with 0 only when every card passed.
int supervise_self_test(const miner::RunConfig& config, unsigned cards, miner::Console& console) {
  auto ended = miner::run_self_test_supervisor(config, cards, console);
  if (!ended) {
    console.err("Error: " + ended.error().multi_line());
    return 1;
  }
  if (ended->signal) return 128 + ended->signal;
  return ended->passed ? 0 : 1;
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
  miner::ProcessEnvironment environment;
  miner::pin_cuda_device(*config, environment, console);
  if (!config->gpu_index_given) {
    miner::SystemCommandRunner runner;
    if (const unsigned cards = miner::count_gpus(runner); cards >= 2) {
      if (config->self_test) return supervise_self_test(*config, cards, console);
      if (config->bench_secs > 0) {
        console.out("bench: " + std::to_string(cards) +
                    " cards detected \u2014 benching the first only; pass --gpu-index N to bench another");
        return bench(*config, console);
      }
      if (config->api_bind)
        console.err(
            "stats API: --api-bind is not yet served on a multi-GPU host; the instances run without it "
            "(pin one card with --gpu-index N to serve its figures)");
      auto stopped = miner::run_supervisor(*config, cards, console);
      if (!stopped) {
        console.err("Error: " + stopped.error().multi_line());
        return 1;
      }
      return 128 + *stopped;  // ended by a signal, passed on to the children
    }
  }
  if (config->self_test) return self_test(*config, console);
  if (config->bench_secs > 0) return bench(*config, console);
  console.out(miner::banner(*config));
  const int status = mine(*config, build, console);
  // The pool threads are detached and still running: end at once, without static clean-up.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  miner::StdConsole console;
  return run(argc, argv, console);
}
