// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "app/cli.h"
#include "app/gpu_pinning.h"
#include "app/supervisor.h"
#include "build_settings.h"
#include "mining/bench.h"
#include "mining/gpu_device.h"
#include "mining/jobs.h"
#include "mining/responsive.h"
#include "mining/self_test.h"
#include "mining/submit.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "net/signature.h"
#include "util/console.h"
#include "util/process.h"
#include "util/termination.h"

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

// Waits for SIGINT or SIGTERM, gives the submission thread up to kSubmissionDrainLimit to send
// what is queued, then ends the process by that signal, as it would have ended without the wait.
void end_on_stop_signal(miner::TerminationSignals& signals, miner::SubmissionQueue& submissions) {
  while (signals.signal() == 0) signals.wait_for(std::chrono::hours(1));
  submissions.drain(miner::kSubmissionDrainLimit);
  const int sig = signals.signal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the signal ends the process
}

// --responsive: the poll, the temperature and the submissions on threads of their own, each with
// its own client or runner, and a stop signal that lets the queued results go out first.
int mine_responsive(miner::MiningContext& ctx, const miner::PoolSigner& signer, miner::PoolThreadStarter& threads,
                    const miner::BuildSettings& build, miner::Console& console) {
  auto signals = miner::TerminationSignals::install();
  if (!signals) {
    console.err("Error: " + signals.error().multi_line());
    return 1;
  }
  auto poll_client = miner::make_http_client(miner::kFetchClientLimits);
  if (!poll_client) {
    console.err("Error: " + std::move(poll_client).error().context("build poll HTTP client").multi_line());
    return 1;
  }
  miner::HttpWorkSource poll_work(ctx.config, **poll_client, signer);
  miner::SystemClock clock;
  miner::SystemCommandRunner commands;
  miner::TipSignal tip;
  miner::PollWatch poll(poll_work, clock, console, ctx.config.poll_interval, tip);
  miner::TemperatureWatch temperature(commands, ctx.config.gpu_index);
  miner::SubmissionQueue submissions;
  miner::ResponsiveHost host{poll, temperature, submissions, tip};
  miner::ResponsiveThreads host_threads(host, ctx.results, clock, console, ctx.config.temp_max);
  try {
    std::thread([&signals, &submissions] { end_on_stop_signal(**signals, submissions); }).detach();
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
  ctx.responsive = &host;
  // Returns only with the thermal cutoff; the process then ends at once, threads and all.
  std::_Exit(miner::run_jobs(ctx, threads, build.dev_address, static_cast<std::uint32_t>(getpid())));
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
  miner::SystemCommandRunner commands;
  miner::GpuGrindDevice device;
  miner::HttpWorkSource work(config, *clients->fetch, signer);
  miner::HttpResultSink results(config, *clients->submit, *clients->block_submit, signer, console, clock);
  auto tip_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto hashrate_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  DetachedPoolThreads threads(config, signer, tip_cell, hashrate_cell, console);
  miner::MiningContext ctx{config, clock, console, commands, device, work, results, *tip_cell, *hashrate_cell};
  if (config.responsive) return mine_responsive(ctx, signer, threads, build, console);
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
