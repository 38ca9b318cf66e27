// The built miner with --responsive (host stand-in device, unlocked build) against a loopback
// pool: a pushed tip stops the wave in flight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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

}  // namespace
}  // namespace miner::test
