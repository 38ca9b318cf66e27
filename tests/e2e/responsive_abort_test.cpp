// The built miner with --responsive (host stand-in device, unlocked build) against a loopback
// pool: a pushed tip stops the wave in flight, and the next job's work is fetched for it by the
// long-poll thread: a failure of that fetch is reported once, and a stop does not wait for it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/signal_watch.h"
#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::size_t count_of(const std::vector<ReceivedRequest>& rs, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : rs) n += r.path == path;
  return n;
}

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A wave of 200,000 full-length chains (minutes on any stand-in: a job ends only when a push
// stops its wave) and no poll within the run.
RunOptions long_wave_options(const std::string& pool_url) {
  RunOptions options;
  options.args = {"--pool-url", pool_url, "--address",   kAddr,  "--worker",    "e2e",
                  "--wave",     "200000", "--poll-secs", "1000", "--responsive"};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.env["FAKE_SMI_TEMP"] = "55";
  options.timeout = seconds(30);
  return options;
}

// Once the first job's wave is under way, `before` and then the pool's tip moves to 9.
std::thread push_later(TestPool& pool, std::function<void()> before) {
  return std::thread([&pool, before = std::move(before)] {
    pool.server().wait_for([](const auto& rs) { return count_of(rs, "/pool/longpoll") >= 2; }, seconds(20));
    std::this_thread::sleep_for(milliseconds(300));
    before();
    pool.set_height(9);
  });
}

// A wave of 200,000 full-length chains: minutes on any stand-in, far beyond the run's timeout, so
// the job can only end within it when the push stops the wave.
TEST(ResponsiveE2eTest, APushMidWaveStopsTheWaveWithTheTipLine) {
  TestPool pool(filled_hash(0), filled_hash(0));  // nothing qualifies
  RunOptions options;
  options.args = {"--pool-url", pool.base_url(), "--address",   kAddr,  "--worker",    "e2e",
                  "--wave",     "200000",        "--poll-secs", "1000", "--responsive"};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.env["FAKE_SMI_TEMP"] = "55";
  options.timeout = seconds(30);
  std::thread pusher([&] {
    pool.server().wait_for([](const auto& rs) { return count_of(rs, "/pool/longpoll") >= 2; }, seconds(20));
    std::this_thread::sleep_for(milliseconds(300));  // the first wave is under way
    pool.set_height(9);
  });
  options.stop_when = [&](const std::string& out, const std::string&) {
    return out.find("new work: height=9 ") != std::string::npos;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  pusher.join();
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> from_height_5;
  bool seen = false;
  for (const std::string& l : lines) {
    seen = seen || l.rfind("new work: height=5 ", 0) == 0;
    if (seen && l.rfind("final summary: ", 0) != 0)  // the stop's own closing line
      from_height_5.push_back(l.substr(0, l.find(" block_target")));
  }
  ASSERT_EQ(from_height_5.size(), 3u) << r.out;
  EXPECT_EQ(from_height_5[1], "tip moved 5 -> 9 (push), abandoning stale work");
  EXPECT_EQ(from_height_5[2], "new work: height=9");
  EXPECT_EQ(r.err, "");
}

TEST(ResponsiveE2eTest, APushsFailedFetchIsReportedOnceWithTheJobLoopsLine) {
  TestPool pool(filled_hash(0), filled_hash(0));
  RunOptions options = long_wave_options(pool.base_url());
  std::thread pusher = push_later(pool, [&pool] { pool.queue("/pool/work", {Answer::reply(503, "busy")}); });
  std::chrono::steady_clock::time_point reported{};
  options.stop_when = [&](const std::string&, const std::string& err) {
    if (err.find("fetch_work error: ") == std::string::npos) return false;
    if (reported == std::chrono::steady_clock::time_point{}) reported = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - reported > milliseconds(500);  // room for a second line
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  pusher.join();
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_NE(r.out.find("tip moved 5 -> 9 (push), abandoning stale work\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "fetch_work error: GET /pool/work returned 503 Service Unavailable: busy \u2014 retrying in 1000s\n");
  EXPECT_EQ(pool.server().requests_to("/pool/work").size(), 2u);  // the first job's, the push's
}

TEST(ResponsiveE2eTest, AStopDoesNotWaitForAPushsFetchInFlight) {
  TestPool pool(filled_hash(0), filled_hash(0));
  RunOptions options = long_wave_options(pool.base_url());
  std::thread pusher = push_later(pool, [&pool] { pool.set_fault("/pool/work", Answer::hold()); });
  std::chrono::steady_clock::time_point signalled;
  options.stop_when = [&](const std::string&, const std::string&) {
    if (pool.server().requests_to("/pool/work").size() < 2) return false;  // the push's fetch is held
    signalled = std::chrono::steady_clock::now();
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  const auto ending = std::chrono::steady_clock::now() - signalled;
  pusher.join();
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_NE(r.out.find("final summary: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");  // the cut fetch is not reported
  // Well before the fetch's own 15 s limit, and with room before the signal watch's grace, which
  // would end a run that waits for the fetch.
  EXPECT_LT(ending, kStopGrace - seconds(2));
}

}  // namespace
}  // namespace miner::test
