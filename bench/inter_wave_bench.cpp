// Host time between two waves: from one gpu_grind return to the next call, with the thermal
// guard on (a real nvidia-smi run per wave) and a ~6 MB work document polled after every wave.
//   build/host/bench/inter_wave_bench [waves]
// Put a stand-in nvidia-smi first on PATH (tests/fixtures/bin) when the machine has none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/large_work.h"
#include "mining/grind.h"
#include "mining/work_source.h"
#include "net/http.h"
#include "support/test_server.h"

namespace miner {
namespace {

using Steady = std::chrono::steady_clock;

// Real time plus a virtual offset: each wave "lasts" a second, so the poll is due after every one.
class WaveClock final : public Clock {
 public:
  Instant now() override { return Steady::now() + offset; }
  std::int64_t wall_nanos() override { return system_.wall_nanos(); }
  void sleep(Duration d) override { system_.sleep(d); }
  Duration offset{0};

 private:
  SystemClock system_;
};

class TimingDevice final : public GrindDevice {
 public:
  TimingDevice(WaveClock& clock, std::atomic<std::uint64_t>& tip, std::size_t waves)
      : clock_(clock), tip_(tip), waves_(waves) {}
  WaveResult grind(const Hash32&, const Hash32&, std::uint64_t, std::uint32_t, std::uint32_t, std::int32_t) override {
    const auto called = Steady::now();
    if (returned_) gaps.push_back(std::chrono::duration<double, std::milli>(called - *returned_).count());
    clock_.offset += std::chrono::milliseconds(1001);
    if (gaps.size() + 1 >= waves_) tip_.store(~0ULL);  // ends the job after this wave
    returned_ = Steady::now();
    return NothingFound{};
  }
  std::vector<double> gaps;

 private:
  WaveClock& clock_;
  std::atomic<std::uint64_t>& tip_;
  std::size_t waves_;
  std::optional<Steady::time_point> returned_;
};

class NoResults final : public ResultSink {
 public:
  SubmitOutcome submit_share(const MiningJob&, std::uint64_t, const Hash32&) override {
    return SubmitOutcome::from(Error("no sink in this bench"));
  }
  void submit_block(const MiningJob&, std::uint64_t, const Hash32&) override {}
};

int run(std::size_t waves) {
  const std::string document = bench::large_work_document(1000);
  test::TestServer pool;
  pool.set_handler([&](const test::ReceivedRequest&) { return test::Answer::reply(200, document); });

  RunConfig config;
  config.worker = "bench";
  config.poll_interval = 1;
  config.temp_max = 90;
  config.mode = PoolMode{pool.base_url(), Address{}, std::string(64, 'a')};

  auto client = make_http_client(kFetchClientLimits);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().one_line().c_str());
    return 1;
  }
  WaveClock clock;
  StdConsole console;
  SystemCommandRunner commands;
  constexpr std::array<std::uint8_t, 32> seed{};
  constexpr std::array<std::uint8_t, 17> domain{};
  const PoolSigner signer{seed, domain};
  HttpWorkSource work(config, **client, signer);
  NoResults results;
  std::atomic<std::uint64_t> tip{0}, hashrate{0};
  TimingDevice device(clock, tip, waves);
  MiningContext ctx{config, clock, console, commands, device, work, results, tip, hashrate};

  MiningJob job;
  job.height = 1000;
  job.payout_address_text = std::string(64, 'a');
  GrindState state{0, 0, clock.now()};
  grind_job(ctx, state, job);

  std::vector<double> gaps = device.gaps;
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  std::printf("document %zu bytes, %zu gaps between waves: median %.2f ms, worst %.2f ms, best %.2f ms\n",
              document.size(), gaps.size(), median, gaps.back(), gaps.front());
  std::printf("polls served: %zu\n", pool.requests_to("/pool/work").size());
  return 0;
}

}  // namespace
}  // namespace miner

int main(int argc, char** argv) { return miner::run(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50); }
