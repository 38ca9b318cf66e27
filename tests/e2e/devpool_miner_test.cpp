// The built miner (host stand-in device, unlocked build) mining against the devpool: every share,
// block and heartbeat it sends passes the devpool's own verification, and the devpool's tips reach
// it by long-poll push and by the node's work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "build_settings.h"
#include "support/run_binary.h"
#include "support/served_devpool.h"

namespace miner::test {
namespace {

using namespace devpool;

using std::chrono::seconds;

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A devpool in this process with the build's key, on a free loopback port, printing its summary
// every second. Its timed tips (every `block_period`, when that is not zero) begin only with
// start_timed_tips(): until then the tip moves only after blocks.
class RunningDevpool {
 public:
  RunningDevpool(unsigned block_bits, unsigned share_bits, Clock::Duration block_period)
      : served_(config(block_bits, share_bits, block_period), build::kPoolSigningSeed, build::kPoolSigDomain) {
    ticking_ = std::thread([this] {
      auto next_summary = std::chrono::steady_clock::now() + seconds(1);
      while (!done_) {
        // The first tick is past the devpool's first tip time when the test started the timer
        // late: it moves the tip at once, the next ones on the cadence.
        if (timed_tips_) served_.pool().tick();
        if (std::chrono::steady_clock::now() >= next_summary) {
          served_.pool().print_summary();
          next_summary += seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~RunningDevpool() {
    done_ = true;
    ticking_.join();
  }

  std::string url() const { return served_.base(); }
  std::string lines() const { return served_.lines(); }
  void start_timed_tips() { timed_tips_ = true; }

 private:
  static DevpoolConfig config(unsigned block_bits, unsigned share_bits, Clock::Duration block_period) {
    DevpoolConfig c = devpool_config(block_bits, share_bits);
    c.block_period = block_period;
    c.summary_period = Clock::Duration::zero();  // printed by the thread below, timer or not
    return c;
  }

  ServedDevpool served_;
  std::atomic<bool> done_{false};
  std::atomic<bool> timed_tips_{false};
  std::thread ticking_;
};

test::RunOptions miner_options(std::vector<std::string> args) {
  test::RunOptions o;
  o.args = std::move(args);
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["FAKE_SMI_TEMP"] = "55";
  o.timeout = seconds(90);
  return o;
}

bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// Reasons that mean the miner sent something wrong; "stale" only means the tip moved mid-wave.
void expect_no_faulty_results(const std::string& devpool_lines) {
  for (const char* reason : {"(malformed)", "(address)", "(signature)", "(batch)", "(duplicate)", "(target)", "(hash)"})
    EXPECT_FALSE(has(devpool_lines, reason)) << reason << "\n" << devpool_lines;
}

// The height of the devpool's first timed tip, when it has made one.
std::optional<std::uint64_t> first_timed_tip(const std::string& devpool_lines) {
  static const std::regex kTimedTip("devpool: new tip height=([0-9]+) \\(timer\\)");
  std::smatch m;
  if (!std::regex_search(devpool_lines, m, kTimedTip)) return std::nullopt;
  return std::stoull(m[1].str());
}

// Whether the miner abandoned a job for a pushed tip of at least `height`.
bool pushed_at_least(const std::string& out, std::uint64_t height) {
  static const std::regex kPushed("tip moved [0-9]+ -> ([0-9]+) \\(push\\), abandoning stale work");
  for (std::sregex_iterator it(out.begin(), out.end(), kPushed), end; it != end; ++it)
    if (std::stoull((*it)[1].str()) >= height) return true;
  return false;
}

TEST(MinerAgainstDevpool, PoolModeSharesBlocksPushesAndHeartbeatsAllVerify) {
  // The first heartbeat leaves 12 s after start; the fee address's line never has one.
  static const std::regex kHeartbeatSeen("worker=e2e addr=001122334455 [^\n]* reported=[0-9]+ H/s");
  // About one nonce in two is a share and one in eight a block. Until a block and a share are in,
  // only the miner's own blocks move the tip, so no wave's results are stale for a tip that moved
  // under them, however long the wave takes; then a timed tip every 3 s.
  RunningDevpool devpool(3, 1, seconds(3));
  // No re-polls: new tips can only arrive by long-poll push (or after the miner's own block).
  auto options = miner_options(
      {"--pool-url", devpool.url(), "--address", kAddr, "--worker", "e2e", "--wave", "2", "--poll-secs", "1000"});
  bool timer_started = false;
  options.stop_when = [&](const std::string& out, const std::string&) {
    const std::string pool = devpool.lines();
    if (!timer_started) {
      if (!has(out, "submit: pool accepted (status 200 OK): accepted (h=") || !has(pool, "share accepted"))
        return false;
      devpool.start_timed_tips();
      timer_started = true;
    }
    const auto timed = first_timed_tip(pool);
    return timed && pushed_at_least(out, *timed) && std::regex_search(pool, kHeartbeatSeen);
  };
  const test::RunResult r = test::run_binary(MINER_UNLOCKED_EXE, options);
  const std::string pool = devpool.lines();
  ASSERT_TRUE(r.stopped) << r.out << r.err << pool;
  EXPECT_TRUE(has(r.out, "BLOCK FOUND: height="));
  EXPECT_TRUE(has(pool, "BLOCK accepted height="));
  // A tip the devpool's timer made reached the miner mid-job by long-poll push.
  const auto timed = first_timed_tip(pool);
  ASSERT_TRUE(timed) << pool;
  EXPECT_TRUE(pushed_at_least(r.out, *timed)) << r.out;
  expect_no_faulty_results(pool);
}

TEST(MinerAgainstDevpool, SoloModeTakesNodeWorkAndSubmitsBatches) {
  RunningDevpool devpool(2, 2, Clock::Duration::zero());
  auto options = miner_options({"--node", devpool.url() + "/", "--wave", "2", "--poll-secs", "1"});
  options.stop_when = [&](const std::string& out, const std::string&) { return has(out, "new work: height=2 "); };
  const test::RunResult r = test::run_binary(MINER_UNLOCKED_EXE, options);
  const std::string pool = devpool.lines();
  ASSERT_TRUE(r.stopped) << r.out << r.err << pool;
  EXPECT_TRUE(has(r.out, "submit: accepted (h=1 nonce=")) << r.out;
  EXPECT_TRUE(has(r.out, "): accepted (status 200 OK): accepted")) << r.out;
  EXPECT_TRUE(has(pool, "BLOCK accepted height=1 ")) << pool;
  EXPECT_TRUE(has(pool, "worker=node"));
  expect_no_faulty_results(pool);
}

}  // namespace
}  // namespace miner::test
