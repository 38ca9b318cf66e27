// The stale window after a pushed tip: from the moment the pool's long-poll answer carrying the
// new height leaves it to the moment the next job's first wave starts, on the host stand-in with
// waves of about `wave seconds` (3 unless given; sized from timed waves of the count it runs), with
// the miner's own long-poll thread, work source and grind loop.
//   build/host/bench/stale_window_bench default|responsive [pushes] [wave seconds]
// Each push comes at a random point of a job's first wave. Without --responsive the window is the
// rest of that wave; with it, the stop of the wave, the fetch and the next launch.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/pow.h"
#include "gpu/gpu_grind.h"
#include "mining/gpu_device.h"
#include "mining/inline_host.h"
#include "mining/jobs.h"
#include "mining/responsive.h"
#include "mining/submit.h"
#include "mining/thermometer.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "support/recording_events.h"
#include "support/test_pool.h"

namespace miner {
namespace {

using Steady = std::chrono::steady_clock;

// The stand-in, with the start of every wave recorded against its mining input.
class FirstWaveDevice final : public GrindDevice {
 public:
  WaveResult grind(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                   std::uint32_t count, std::int32_t tpb) override {
    return device_.grind(input, target, start, iters, count, tpb);
  }
  CountedWave grind_counted(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                            std::uint32_t count, std::int32_t tpb, const WaveLimits& limits) override {
    {
      std::lock_guard lock(mutex_);
      if (input != current_) {
        current_ = input;
        first_wave_ = Steady::now();
        ++jobs_;
        changed_.notify_all();
      }
    }
    return device_.grind_counted(input, target, start, iters, count, tpb, limits);
  }
  void raise_abort() override { device_.raise_abort(); }
  void clear_abort() override { device_.clear_abort(); }

  // Waits for the first wave of job number `n` (from 1) and returns when it started.
  Steady::time_point first_wave_of(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_ >= n; });
    return first_wave_;
  }

 private:
  GpuGrindDevice device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Hash32 current_{};
  Steady::time_point first_wave_{};
  std::size_t jobs_ = 0;
};

// The pool: work at the current height; a long-poll is held until the height moves, and the
// instant its answer leaves is recorded.
class PushingPool {
 public:
  PushingPool() : model_(Hash32{}, Hash32{}) {
    server_.set_handler([this](const test::ReceivedRequest& r) { return answer(r); });
  }
  std::string base_url() const { return server_.base_url(); }
  void push(std::uint64_t height) {
    std::lock_guard lock(mutex_);
    height_ = height;
    moved_.notify_all();
  }
  Steady::time_point answered_at(std::uint64_t height) {
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return answered_.size() > height && answered_[height] != Steady::time_point{}; });
    return answered_[height];
  }

 private:
  test::Answer answer(const test::ReceivedRequest& r) {
    std::unique_lock lock(mutex_);
    if (r.path == "/pool/work") return test::Answer::reply(200, model_.work_body(height_));
    if (r.path != "/pool/longpoll") return test::Answer::reply(200, "ok");
    const std::string asked = r.param("height");
    moved_.wait_for(lock, std::chrono::seconds(25), [&] { return std::to_string(height_) != asked; });
    if (answered_.size() <= height_) answered_.resize(height_ + 1);
    if (answered_[height_] == Steady::time_point{}) answered_[height_] = Steady::now();
    moved_.notify_all();
    return test::Answer::reply(200, "{\"height\":" + std::to_string(height_) + "}");
  }

  test::TestPool model_;  // for its work documents only
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t height_ = 5;
  std::vector<Steady::time_point> answered_;
  test::TestServer server_;
};

// The seconds one whole wave of `count` nonces takes on the stand-in, as the grind loop runs it.
double timed_wave(std::uint32_t count, std::int32_t tpb) {
  Hash32 input{};
  std::uint64_t nonce = 0, ground = 0;
  Hash32 hash{};
  const auto t0 = Steady::now();
  (void)gpu_grind_counted(input.data(), Hash32{}.data(), 0, POW_ITERS, count, tpb, 0, &nonce, hash.data(), &ground);
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

struct SizedWave {
  std::uint32_t nonces = 1;
  double seconds = 0;  // one wave of them, measured
};

// A wave of about `seconds`: whole rounds of the stand-in's worker threads, sized from timed
// waves of the count itself. A round of one nonce a thread leaves the lanes of its vectors idle,
// so time is no straight line in the count: the rounds double until a wave lasts `seconds`, then
// are halved down between the last two counts until one lands within 10 %.
SizedWave wave_of_about(double seconds, std::int32_t tpb) {
  GpuDeviceInfo info{};
  if (gpu_device_info(&info) != 0) return {};
  const std::uint32_t round = std::max(1u, info.max_resident_threads);
  auto timed = [&](std::uint32_t rounds) { return SizedWave{round * rounds, timed_wave(round * rounds, tpb)}; };
  auto close_enough = [&](const SizedWave& w) { return std::abs(w.seconds - seconds) <= 0.1 * seconds; };
  SizedWave below = timed(1);
  if (below.seconds >= seconds || close_enough(below)) return below;
  SizedWave above = below;
  while (above.seconds < seconds && above.nonces / round < (1u << 16)) {
    below = above;
    above = timed(2 * above.nonces / round);
  }
  while (!close_enough(above) && !close_enough(below) && above.nonces - below.nonces > round) {
    const SizedWave mid = timed((below.nonces + above.nonces) / 2 / round);
    (mid.seconds < seconds ? below : above) = mid;
  }
  return std::abs(below.seconds - seconds) < std::abs(above.seconds - seconds) ? below : above;
}

class QuietConsole final : public Console {
 public:
  void line(Stream stream, std::string_view text) override {
    if (stream == Stream::Err) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
};

class NoPoolThreads final : public PoolThreadStarter {
 public:
  void start() override {}
};

int run(bool responsive, std::size_t pushes, double wave_seconds) {
  RunConfig config;
  const SizedWave wave = wave_of_about(wave_seconds, config.tpb);
  std::printf("wave %u nonces, %.2f s measured\n", wave.nonces, wave.seconds);
  std::fflush(stdout);
  PushingPool pool;
  config.worker = "bench";
  config.poll_interval = 1000;  // the push alone moves the tip
  config.wave = wave.nonces;
  config.responsive = responsive;
  config.mode = PoolMode{pool.base_url(), Address{}, std::string(64, 'a')};

  auto fetch_client = make_http_client(kFetchClientLimits);
  if (!fetch_client) {
    std::fprintf(stderr, "%s\n", fetch_client.error().one_line().c_str());
    return 1;
  }
  constexpr std::array<std::uint8_t, 32> seed{};
  constexpr std::array<std::uint8_t, 17> domain{};
  const PoolSigner signer{seed, domain};
  SystemClock clock;
  QuietConsole console;
  SystemCommandRunner commands;
  test::RecordingEvents events;
  HttpWorkSource work(config, **fetch_client, signer, events);
  HttpResultSink results(config, **fetch_client, **fetch_client, signer, console, clock, events);
  FirstWaveDevice device;
  std::atomic<std::uint64_t> tip_cell{0};
  std::atomic<std::uint64_t> hashrate_cell{0};
  TipSignal tip(tip_cell, responsive ? std::function<void()>([&device] { device.raise_abort(); }) : nullptr);
  Thermometer thermometer(commands, config.gpu_index, events);
  // The host of the mode, as the miner builds it.
  SystemCommandRunner reader_commands;
  Thermometer reader(reader_commands, config.gpu_index, events);
  TemperatureWatch reader_watch(reader, clock);
  TemperatureThread reads(reader_watch, clock, temperature_period(config.temp_max), console);
  InlineHost inline_host(config, clock, console, work, results, events, thermometer, reader_watch, reads);
  auto poll_client = make_http_client(kFetchClientLimits);
  if (!poll_client) {
    std::fprintf(stderr, "%s\n", poll_client.error().one_line().c_str());
    return 1;
  }
  HttpWorkSource poll_work(config, **poll_client, signer, events);
  PollWatch poll(poll_work, clock, console, config.poll_interval, tip);
  SystemCommandRunner watch_commands;
  Thermometer watch_thermometer(watch_commands, config.gpu_index, events);
  TemperatureWatch temperature(watch_thermometer, clock);
  ThermalGuard guard(config, clock, console);
  SubmissionQueue submissions(clock, console, events, &tip);
  PushFetch push(std::string(64, 'a'), [&](HttpClient& push_client, std::string_view address) {
    return HttpWorkSource(config, push_client, signer, events).fetch(address);
  });
  ResponsiveHost responsive_host(device, tip, poll, push, temperature, guard, submissions);
  std::optional<ResponsiveThreads> host_threads;
  if (responsive) host_threads.emplace(responsive_host, results, clock, console, config.temp_max);
  MiningHost& host = responsive ? static_cast<MiningHost&>(responsive_host) : static_cast<MiningHost&>(inline_host);
  MiningContext ctx{config, clock, console, device, work, host, events, thermometer, tip, hashrate_cell};
  PoolThreads pool_threads({pool.base_url(), std::string(64, 'a'), config.worker, signer}, tip, hashrate_cell,
                           make_stoppable_http_client, clock, console, responsive ? &push : nullptr);
  pool_threads.start();

  std::thread miner([&] {
    JobLoop loop(ctx, 0, std::nullopt);
    for (;;) (void)loop.run_cycle();
  });
  miner.detach();  // mines until the process ends

  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> into_wave(0.1, 0.9);
  std::vector<double> windows;
  for (std::size_t i = 1; i <= pushes; ++i) {
    const Steady::time_point started = device.first_wave_of(i);
    std::this_thread::sleep_until(started + std::chrono::duration<double>(wave.seconds * into_wave(rng)));
    const std::uint64_t height = 5 + i;
    pool.push(height);
    const Steady::time_point left = pool.answered_at(height);
    const Steady::time_point next = device.first_wave_of(i + 1);
    windows.push_back(std::chrono::duration<double, std::milli>(next - left).count());
    std::printf("push %zu: %.1f ms\n", i, windows.back());
    std::fflush(stdout);
  }
  std::sort(windows.begin(), windows.end());
  const auto at = [&](double q) { return windows[std::min(windows.size() - 1, std::size_t(q * windows.size()))]; };
  std::printf(
      "%s, wave %u nonces (%.2f s), %zu pushes: stale window median %.1f ms, p95 %.1f ms, best %.1f ms, worst %.1f "
      "ms\n",
      responsive ? "responsive" : "default", wave.nonces, wave.seconds, windows.size(), at(0.5), at(0.95),
      windows.front(), windows.back());
  std::fflush(stdout);
  std::_Exit(0);  // the pool threads and the grind loop are still running
}

}  // namespace
}  // namespace miner

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "default") != 0 && std::strcmp(argv[1], "responsive") != 0)) {
    std::fprintf(stderr, "usage: stale_window_bench default|responsive [pushes] [wave seconds]\n");
    return 2;
  }
  const std::size_t pushes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const double seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 3.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "stale_window_bench: the wave seconds must be above 0\n");
    return 2;
  }
  return miner::run(std::strcmp(argv[1], "responsive") == 0, std::max<std::size_t>(pushes, 1), seconds);
}
