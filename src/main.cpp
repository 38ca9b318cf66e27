// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/cli.h"
#include "app/gpu_pinning.h"
#include "app/supervisor.h"
#include "build_settings.h"
#include "core/pow.h"
#include "mining/bench.h"
#include "mining/gpu_device.h"
#include "mining/jobs.h"
#include "mining/result_check.h"
#include "mining/self_test.h"
#include "mining/submit.h"
#include "mining/watchdog.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "net/signature.h"
#include "util/console.h"
#include "util/process.h"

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

#ifdef MINER_TEST_WATCHDOG_SECONDS  // test executables only: a watchdog that fires within seconds
constexpr miner::WatchdogLimits kWatchdogLimits{std::chrono::seconds(MINER_TEST_WATCHDOG_SECONDS), 5,
                                                std::chrono::seconds(MINER_TEST_WATCHDOG_SECONDS)};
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
  miner::GpuGrindDevice card;
  auto waves =
      std::make_shared<miner::WaveWatch>(kWatchdogLimits);  // shared with the watchdog thread, which outlives mine()
  miner::WatchedDevice device(card, *waves, clock);
  miner::HttpWorkSource work(config, *clients->fetch, signer);
  miner::HttpResultSink sent(config, *clients->submit, *clients->block_submit, signer, console, clock);
  std::optional<miner::ResultChecker> checker;
  std::optional<miner::CheckedResultSink> checked;
  if (config.verify_results) checked.emplace(sent, checker.emplace(config.gpu_index, miner::POW_ITERS, console, clock));
  miner::ResultSink& results = checked ? static_cast<miner::ResultSink&>(*checked) : sent;
  auto tip_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto hashrate_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  DetachedPoolThreads threads(config, signer, tip_cell, hashrate_cell, console);
  miner::MiningContext ctx{config, clock, console, commands, device, work, results, *tip_cell, *hashrate_cell};
  start_watchdog(config, waves, hashrate_cell, console);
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
