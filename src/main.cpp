// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/card_run.h"
#include "app/cli.h"
#include "app/gpu_pinning.h"
#include "app/supervisor.h"
#include "app/wave_auto.h"
#include "build_settings.h"
#include "gpu/gpu_grind.h"
#include "mining/bench.h"
#include "mining/card_readings.h"
#include "mining/gpu_device.h"
#include "mining/kernel_variants.h"
#include "mining/self_test.h"
#include "util/console.h"
#include "util/process.h"
#include "util/process_hardening.h"
#include "util/program_path.h"
#include "version.h"

namespace {

miner::BuildSettings settings() {
  return {miner::build::kPoolLocked, miner::build::kOfficialPoolHost, miner::build::kDevAddress,
          miner::build::kPoolSigningSeed, miner::build::kPoolSigDomain};
}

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

#ifdef MINER_TEST_HISTORY_PERIOD_MS  // test executables only: the status page's points within seconds
constexpr miner::Clock::Duration kHistoryPeriodOfBuild = std::chrono::milliseconds(MINER_TEST_HISTORY_PERIOD_MS);
#else
constexpr miner::Clock::Duration kHistoryPeriodOfBuild = miner::kHistoryPeriod;
#endif

constexpr bool kCudaDevice = std::string_view(MINER_DEVICE_NAME) == "cuda";

miner::BuildInfo build_info(const miner::BuildSettings& build) {
  return {std::string(miner::kVersion), MINER_DEVICE_NAME, build.pool_locked};
}

int error_status(const miner::Error& error, miner::Console& console) {
  console.err("Error: " + error.multi_line());
  return 1;
}

// Grinds the known answers, or benches, on this process's card with the kernel variants of the run.
int check_card(const miner::RunConfig& config, miner::Console& console) {
  const miner::KernelVariants variants(config);
  const std::string gpu = config.gpu_index_given ? " gpu=" + std::to_string(config.gpu_index) : std::string();
  miner::SystemClock clock;
  // Without a device (no driver, no card) there is nothing to check: one line says so, rather than
  // every check failing on its wave.
  if (config.self_test) {
    if (auto info = miner::GpuGrindDevice::device_info(); !info) {
      console.out("self-test" + gpu + " FAILED: no device to test: " + info.error().one_line() +
                  "; is the NVIDIA driver installed and the card seen (nvidia-smi -L)?");
      return 1;
    }
    return miner::run_self_test(variants.list(), config.tpb, "self-test" + gpu, clock, console).exit_status();
  }
  miner::SystemCommandRunner commands;
  miner::BenchSettings bench;
  bench.threads_per_block = config.tpb;
  bench.default_wave = config.wave;
  bench.seconds = config.bench_secs;
  bench.prefix = "bench" + gpu + ":";
  bench.gpu_index = config.gpu_index;
  bench.compute_capability = miner::query_compute_capability(commands, config.gpu_index);
  const std::optional<unsigned> cc_major =
      bench.compute_capability ? std::optional<unsigned>(bench.compute_capability->major) : std::nullopt;
  if (const auto card_default = miner::GpuGrindDevice::resolved_kernel(GPU_KERNEL_DEFAULT, cc_major))
    bench.card_default = miner::GpuGrindDevice::kernel_name(*card_default);
  const std::vector<miner::BenchKernel> kernels = variants.bench_kernels(cc_major);
  return miner::run_bench(miner::GpuGrindDevice::device_info(), kernels, bench, commands, clock, console);
}

// Runs a self-test, bench or mining run with one child per card; a check ends 0 only when every
// card's run succeeded, a run ends by the signal that stopped it.
int run_every_card(const miner::RunConfig& config, const miner::GpuListing& listing, const miner::BuildSettings& build,
                   miner::Console& console) {
  const unsigned cards = listing.cards;
  if (config.self_test || config.bench_secs > 0) {
    const auto ended = config.self_test ? miner::run_self_test_supervisor(config, cards, console)
                                        : miner::run_bench_supervisor(config, cards, console);
    if (!ended) return error_status(ended.error(), console);
    if (ended->signal) return 128 + ended->signal;
    return ended->passed ? 0 : 1;
  }
  auto stopped = miner::run_supervisor(
      config, cards, console, miner::RigSetup{build_info(build), kWatchdogLimits, listing.gpus, kHistoryPeriodOfBuild});
  if (!stopped) return error_status(stopped.error(), console);
  return 128 + *stopped;  // ended by a signal, passed on to the children
}

// Mines on this process's card; a `--wave auto` run first calibrates the wave on it, under a
// watchdog of its own. `listed` are the cards nvidia-smi listed, none for a pinned run.
int mine(miner::RunConfig& config, const miner::BuildSettings& build, std::vector<miner::ListedGpu> listed,
         miner::Console& console) {
  miner::GpuGrindDevice device;
  if (config.wave_auto) {
    miner::SystemClock clock;
    miner::SystemCommandRunner commands;
    auto choice = miner::calibrate_card_wave(config, miner::GpuGrindDevice::device_info(), device, commands,
                                             kWatchdogLimits, clock, console);
    if (!choice) return error_status(std::move(choice).error().context("calibrate --wave auto"), console);
    config.wave = choice->wave;
  }
  console.out(miner::banner(config));
  const std::string kernel = miner::GpuGrindDevice::kernel_name(config.kernel.value_or(GPU_KERNEL_DEFAULT));
  const miner::RunEnd end = miner::run_card(
      {config, build, build_info(build), kernel, kWatchdogLimits, std::move(listed), kHistoryPeriodOfBuild}, device,
      console);
  if (end.signal == 0) return end.status;
  std::raise(end.signal);  // ends the process as the signal's default action does
  std::_Exit(128 + end.signal);
}

int run(int argc, char** argv, miner::Console& std_console) {
  miner::ParseOutcome parsed = miner::parse_command_line(argc, argv, std_console);
  if (!parsed.line) return parsed.exit_status;

  const miner::BuildSettings build = settings();
  auto config = miner::build_run_config(*parsed.line, build);
  if (!config) return error_status(config.error(), std_console);
  std::optional<miner::PrefixedConsole> prefixed;
  if (config->line_prefix) prefixed.emplace(std_console, *config->line_prefix);
  miner::Console& console = prefixed ? static_cast<miner::Console&>(*prefixed) : std_console;
  // A kernel number the build does not have is refused once, here, before any child starts.
  if (config->kernel && *config->kernel != miner::RunConfig::kEveryKernel) {
    if (auto selected = miner::GpuGrindDevice::select_kernel(*config->kernel); !selected)
      return error_status(selected.error(), console);
  }
  miner::ProcessEnvironment environment;
  miner::pin_cuda_device(*config, environment, console);
  std::vector<miner::ListedGpu> listed;
  if (!config->gpu_index_given) {
    miner::SystemCommandRunner runner;
    const miner::GpuListing listing = miner::list_gpus(runner);
    // Where the tool is installed (or a card is to mine), a list without a card is worth a word:
    // a rig of several cards would mine on one.
    if (listing.problem && (kCudaDevice || miner::program_on_path("nvidia-smi")))
      console.err("warning: nvidia-smi -L listed no card (" + *listing.problem +
                  "); mining on one card, the first; give --gpu-index to choose it");
    if (listing.cards >= 2) return run_every_card(*config, listing, build, console);
    listed = listing.gpus;
  }
  if (config->self_test || config->bench_secs > 0) return check_card(*config, console);
  return mine(*config, build, std::move(listed), console);
}

}  // namespace

int main(int argc, char** argv) {
  // A locked build holds the official pool's signing seed: before anything else, no core file of
  // the process and no tracing of it (each instance the supervisor starts does the same itself).
  const miner::Status hardened = miner::build::kPoolLocked ? miner::harden_process() : miner::ok_status();
  // Blocks of a megabyte and more (a big work document, its parser's buffers) are mapped for
  // themselves and given back to the system when freed, instead of staying in the heap: without a
  // fixed threshold the allocator raises it after the first such free, and every later document
  // grows the heap for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  miner::StdConsole console;
  if (!hardened) return error_status(hardened.error(), console);
  return run(argc, argv, console);
}
