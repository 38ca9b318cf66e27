// The built miner on a misbehaving card or in a hot room (host stand-in, unlocked build): pausing
// on heat, the watchdog of a hung wave, and the CPU check of what the device reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using std::chrono::seconds;

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

RunOptions pool_run(const std::string& pool_url, std::vector<std::string> extra) {
  RunOptions o;
  o.args = {"--pool-url", pool_url, "--address", kAddr, "--worker", "rig", "--wave", "2", "--poll-secs", "1"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.timeout = seconds(60);
  return o;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RigSafetyE2eTest, HotThenCoolThenHotPausesResumesAndPausesWithoutExiting) {
  TestPool pool(filled_hash(0), filled_hash(0));  // nothing qualifies
  // A file of this process's own: test runs of other trees may share the temporary directory.
  const auto readings =
      std::filesystem::path(::testing::TempDir()) / ("rig_safety_readings-" + std::to_string(getpid()));
  // One reading per query: mine a wave, pause at 80, stay paused on an unreadable reading, resume at
  // 50, mine a wave of the fresh job, pause again for good.
  std::ofstream(readings) << "55\n80\nn/a\n50\n55\n80\n";
  auto options = pool_run(pool.base_url(), {"--temp-max", "70", "--temp-resume", "60"});
  options.env["FAKE_SMI_TEMP_FILE"] = readings.string();
  options.stop_when = [](const std::string&, const std::string& err) { return count_of(err, "thermal pause: ") >= 2; };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;  // no exit on heat
  std::vector<std::string> thermal;
  for (const std::string& line : lines_of(r.err))
    if (line.starts_with("thermal ")) thermal.push_back(line);
  EXPECT_EQ(thermal, (std::vector<std::string>{"thermal pause: gpu 0 at 80C (limit 70C), resuming at 60C",
                                               "thermal resume: gpu 0 at 50C",
                                               "thermal pause: gpu 0 at 80C (limit 70C), resuming at 60C"}))
      << r.err;
  EXPECT_EQ(r.err.find("THERMAL CUTOFF"), std::string::npos);
  EXPECT_EQ(count_of(r.out, "new work: height=5 "), 2u) << r.out;  // fresh work after the pause
}

TEST(RigSafetyE2eTest, AHungWaveZeroesTheHeartbeatAndEndsWithSeventy) {
  TestPool pool(filled_hash(0), filled_hash(0));
  auto options = pool_run(pool.base_url(), {});
  options.env["MINER_HOST_FAULT"] = "hang-after=1";  // the second wave never returns
  const RunResult r = run_binary(MINER_QUICK_WATCHDOG_EXE, options);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_status, 70) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)watchdog: no wave completed for [0-9]+s\n"))) << r.err;
  // The end waits for a heartbeat, which reports 0.
  const auto beats = pool.server().requests_to("/pool/heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_NE(beats.back().body.find("\"hashrate\":0"), std::string::npos) << beats.back().body;
}

TEST(RigSafetyE2eTest, AWrongHashFromTheDeviceIsReportedBesideTheCpusOwn) {
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every result a share
  auto options = pool_run(pool.base_url(), {"--verify-results"});
  options.env["MINER_HOST_FAULT"] = "wrong-hash";
  options.stop_when = [](const std::string&, const std::string& err) {
    return err.find("hash mismatch") != std::string::npos;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex("verify: gpu 0 nonce ([0-9]+) hash mismatch \\(device ([0-9a-f]{64}), cpu ([0-9a-f]{64})\\)")))
      << r.err;
  // The stand-in flipped the last bit of the hash it reported; the CPU has the chain's own.
  EXPECT_EQ(m[2].str().substr(0, 62), m[3].str().substr(0, 62));
  EXPECT_NE(m[2].str(), m[3].str());
}

}  // namespace
}  // namespace miner::test
