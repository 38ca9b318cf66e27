// Host time between two waves: from one gpu_grind return to the next call, with the thermal
// guard on (a real nvidia-smi run per wave) and a ~6 MB work document polled after every wave.
//   build/host/bench/inter_wave_bench [waves] [--responsive]
// With --responsive the poll, the temperature and the submissions run on their own threads, as
// the miner's --responsive mode runs them; each wave then lasts 100 ms of real time, so that one
// poll (GET and decode) fits in it, and the poll is still due after every wave.
// Put a stand-in nvidia-smi first on PATH (tests/fixtures/bin) when the machine has none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/large_work.h"
#include "mining/grind.h"
#include "mining/inline_host.h"
#include "mining/responsive.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "support/recording_events.h"
#include "support/test_server.h"
#include "util/stop_signal.h"

namespace miner {
namespace {

using Steady = std::chrono::steady_clock;

// Real time plus a virtual offset: each wave "lasts" a second, so the poll is due after every one.
class WaveClock final : public Clock {
 public:
  Instant now() override { return Steady::now() + Duration(offset.load()); }
  std::int64_t wall_nanos() override { return system_.wall_nanos(); }
  void sleep(Duration d) override { system_.sleep(d); }
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override {
    return system_.sleep_unless_stopped(d, stop);
  }
  void add(Duration d) { offset.fetch_add(d.count()); }
  std::atomic<Duration::rep> offset{0};

 private:
  SystemClock system_;
};

class TimingDevice final : public GrindDevice {
 public:
  TimingDevice(WaveClock& clock, std::atomic<std::uint64_t>& tip, std::size_t waves, Clock::Duration wave_time)
      : clock_(clock), tip_(tip), waves_(waves), wave_time_(wave_time) {}
  WaveResult grind(const Hash32&, const Hash32&, std::uint64_t, std::uint32_t, std::uint32_t, std::int32_t) override {
    const auto called = Steady::now();
    if (returned_) gaps.push_back(std::chrono::duration<double, std::milli>(called - *returned_).count());
    if (wave_time_ > Clock::Duration::zero()) std::this_thread::sleep_for(wave_time_);
    clock_.add(std::chrono::milliseconds(1001));
    if (gaps.size() + 1 >= waves_) tip_.store(~0ULL);  // ends the job after this wave
    returned_ = Steady::now();
    return NothingFound{};
  }
  // Never stops early: each wave runs its time.
  CountedWave grind_counted(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                            std::uint32_t count, std::int32_t tpb, const WaveLimits&) override {
    return whole_wave(grind(input, target, start, iters, count, tpb), count);
  }
  void raise_abort() override {}
  void clear_abort() override {}
  std::vector<double> gaps;

 private:
  WaveClock& clock_;
  std::atomic<std::uint64_t>& tip_;
  std::size_t waves_;
  Clock::Duration wave_time_;
  std::optional<Steady::time_point> returned_;
};

class NoResults final : public ResultSink {
 public:
  SubmitOutcome submit_share(const MiningJob&, std::uint64_t, const Hash32&) override {
    return SubmitOutcome::from(Error("no sink in this bench"));
  }
  BlockOutcome submit_block(const MiningJob&, std::uint64_t, const Hash32&) override { return {}; }
};

int run(std::size_t waves, bool responsive) {
  const std::string document = bench::large_work_document(1000);
  test::TestServer pool;
  pool.set_handler([&](const test::ReceivedRequest&) { return test::Answer::reply(200, document); });

  RunConfig config;
  config.worker = "bench";
  config.poll_interval = 1;
  config.temp_max = 90;
  config.mode = PoolMode{pool.base_url(), Address{}, std::string(64, 'a')};

  auto client = make_http_client(kFetchClientLimits);
  auto poll_client = make_http_client(kFetchClientLimits);
  if (!client || !poll_client) {
    std::fprintf(stderr, "cannot build the HTTP clients\n");
    return 1;
  }
  WaveClock clock;
  StdConsole console;
  SystemCommandRunner commands;
  constexpr std::array<std::uint8_t, 32> seed{};
  constexpr std::array<std::uint8_t, 17> domain{};
  const PoolSigner signer{seed, domain};
  test::RecordingEvents events;
  HttpWorkSource work(config, **client, signer, events);
  NoResults results;
  std::atomic<std::uint64_t> tip{0}, hashrate{0};
  TipSignal tip_signal(tip);
  TimingDevice device(clock, tip, waves,
                      responsive ? Clock::Duration(std::chrono::milliseconds(100)) : Clock::Duration{});
  Thermometer thermometer(commands, config.gpu_index, events);

  auto job = std::make_shared<MiningJob>();
  job->height = 1000;
  job->payout_address_text = std::string(64, 'a');
  GrindState state{0, 0, clock.now()};
  if (responsive) {
    config.responsive = true;
    HttpWorkSource poll_work(config, **poll_client, signer, events);
    SystemCommandRunner poll_commands;
    Thermometer poll_thermometer(poll_commands, config.gpu_index, events);
    PollWatch poll(poll_work, clock, console, config.poll_interval, tip_signal);
    TemperatureWatch temperature(poll_thermometer, clock);
    ThermalGuard guard(config, clock, console);
    SubmissionQueue submissions(clock, console, events, &tip_signal);
    PushFetch push(std::string(64, 'a'), [&](HttpClient& fetch_client, std::string_view address) {
      return HttpWorkSource(config, fetch_client, signer, events).fetch(address);
    });
    ResponsiveHost host(device, tip_signal, poll, push, temperature, guard, submissions);
    const ResponsiveThreads threads(host, results, clock, console, config.temp_max);
    MiningContext ctx{config, clock, console, device, work, host, events, thermometer, tip_signal, hashrate};
    grind_job(ctx, state, job);
  } else {
    SystemCommandRunner reader_commands;
    Thermometer reader(reader_commands, config.gpu_index, events);
    TemperatureWatch reader_watch(reader, clock);
    TemperatureThread reads(reader_watch, clock, temperature_period(config.temp_max), console);
    InlineHost host(config, clock, console, work, results, events, thermometer, reader_watch, reads);
    MiningContext ctx{config, clock, console, device, work, host, events, thermometer, tip_signal, hashrate};
    grind_job(ctx, state, job);
  }

  std::vector<double> gaps = device.gaps;
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  std::printf("%s: document %zu bytes, %zu gaps between waves: median %.3f ms, worst %.3f ms, best %.3f ms\n",
              responsive ? "responsive" : "default", document.size(), gaps.size(), median, gaps.back(), gaps.front());
  std::printf("polls served: %zu\n", pool.requests_to("/pool/work").size());
  return 0;
}

}  // namespace
}  // namespace miner

int main(int argc, char** argv) {
  std::size_t waves = 50;
  bool responsive = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--responsive") == 0)
      responsive = true;
    else
      waves = std::strtoul(argv[i], nullptr, 10);
  }
  return miner::run(waves, responsive);
}
