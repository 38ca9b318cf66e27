// --bench of the built miner on the host stand-in, with one-thread blocks so each wave is a chain
// per worker thread: exit status and the shape of every line.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"

namespace miner::test {
namespace {

TEST(BenchE2eTest, BenchesEachBalancedWaveAndTheGivenOneInALockedBuild) {
  const unsigned sms = std::max(1u, std::thread::hardware_concurrency());
  test::RunOptions options;
  options.args = {"--bench", "1", "--tpb", "1", "--wave", "2"};
  options.timeout = std::chrono::seconds(60);
  const test::RunResult run = test::run_binary(MINER_EXE, options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  std::vector<std::string> lines;
  std::string line;
  for (std::istringstream in(run.out); std::getline(in, line);) lines.push_back(line);
  std::vector<unsigned> waves = {2};
  for (unsigned k = 1; k <= 4; ++k)
    if (sms * k != 2) waves.push_back(sms * k);
  std::sort(waves.begin(), waves.end());
  ASSERT_EQ(lines.size(), waves.size() + 2) << run.out;

  const std::string name = "host stand-in (" + std::to_string(sms) + " threads)";
  EXPECT_EQ(lines.front(), "bench: device=\"" + name + "\" sms=" + std::to_string(sms) +
                               " resident_threads=" + std::to_string(sms) + " tpb=1 iters=1000000 seconds_per_run=1");
  const std::regex run_line(
      R"(bench: wave=(\d+) kernel=default chains/s=\d+\.\d wave_time=\d+\.\d{3}s waves=[1-9]\d*)");
  for (std::size_t i = 0; i < waves.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, run_line)) << lines[i + 1];
    EXPECT_EQ(m[1], std::to_string(waves[i]));
  }
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(bench: best wave=\d+ kernel=default chains/s=\d+\.\d)")))
      << lines.back();
}

}  // namespace
}  // namespace miner::test
