// --bench of the built miner on the host stand-in, with one-thread blocks so each wave is a chain
// per worker thread: exit status and the shape of every line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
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
  const std::vector<std::string> kernels = {"plain", "imad", "imad7"};  // every variant of the build, in turn
  ASSERT_EQ(lines.size(), kernels.size() * waves.size() + 2) << run.out;

  const std::string name = "host stand-in (" + std::to_string(sms) + " threads)";
  EXPECT_EQ(lines.front(), "bench: device=\"" + name + "\" sms=" + std::to_string(sms) +
                               " resident_threads=" + std::to_string(sms) + " tpb=1 iters=1000000 seconds_per_run=1");
  const std::regex run_line(R"(bench: wave=(\d+) kernel=(\w+) chains/s=\d+\.\d wave_time=\d+\.\d{3}s waves=[1-9]\d*)");
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    for (std::size_t i = 0; i < waves.size(); ++i) {
      const std::string& got = lines[1 + k * waves.size() + i];
      std::smatch m;
      ASSERT_TRUE(std::regex_match(got, m, run_line)) << got;
      EXPECT_EQ(m[1], std::to_string(waves[i]));
      EXPECT_EQ(m[2], kernels[k]);
    }
  }
  EXPECT_TRUE(
      std::regex_match(lines.back(), std::regex(R"(bench: best wave=\d+ kernel=(plain|imad|imad7) chains/s=\d+\.\d)")))
      << lines.back();
}

// Blocks of 1025 threads cannot be launched: the first wave fails and ends the bench.
TEST(BenchE2eTest, AFailedWaveEndsTheBenchWithStatusOne) {
  const std::string sms = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string device = "device=\"host stand-in (" + sms + " threads)\" sms=" + sms + " resident_threads=" + sms;
  const std::string failed = "FAILED: wave=2 kernel=plain: the wave failed (device error -1)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"one_card",
       {"--bench", "--tpb", "1025", "--wave", "2"},
       {},
       {"bench: " + device + " tpb=1025 iters=1000000 seconds_per_run=3", "bench: " + failed}},
      {"pinned_card",
       {"--bench", "1", "--tpb", "1025", "--wave", "2", "--gpu-index", "3"},
       {},
       {"bench gpu=3: " + device + " tpb=1025 iters=1000000 seconds_per_run=1", "bench gpu=3: " + failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunOptions options;
    options.args = c.args;
    options.env = c.env;
    options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
    options.timeout = std::chrono::seconds(30);
    const test::RunResult run = test::run_binary(MINER_EXE, options);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(test::lines_of(run.out), c.out);
    EXPECT_EQ(run.err, "gpu_grind CUDA error: invalid configuration argument\n");
  }
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) kept.push_back(l);
  return kept;
}

// With two cards listed, each card is benched by its own child, pinned to it and given the same
// seconds; a card whose bench fails fails the run. (That every card succeeding ends with 0 is
// shown with fake children in the supervisor's unit test: a full bench of two cards takes long.)
TEST(BenchE2eTest, EveryCardOfAMultiGpuHostInItsOwnChild) {
  const std::string sms = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string device = "device=\"host stand-in (" + sms + " threads)\" sms=" + sms + " resident_threads=" + sms;
  test::RunOptions options;
  options.args = {"--bench", "1", "--tpb", "1025", "--wave", "2"};
  options.env = {{"FAKE_SMI_GPUS", "2"}, {"PATH", std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH")}};
  options.timeout = std::chrono::seconds(30);
  const test::RunResult run = test::run_binary(MINER_EXE, options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 1);
  const std::vector<std::string> out = test::lines_of(run.out);
  ASSERT_EQ(out.size(), 6u) << run.out;
  EXPECT_EQ(out.front(), "multi-GPU: 2 cards detected \u2014 benching each card in its own instance.");
  EXPECT_EQ(out.back(), "bench FAILED on 2 of 2 cards");
  for (const std::string card : {"0", "1"}) {
    const std::string prefix = "bench gpu=" + card + ": ";
    EXPECT_EQ(starting_with(out, prefix),
              (std::vector<std::string>{prefix + device + " tpb=1025 iters=1000000 seconds_per_run=1",
                                        prefix + "FAILED: wave=2 kernel=plain: the wave failed (device error -1)"}));
  }
  std::vector<std::string> err = test::lines_of(run.err);
  std::sort(err.begin(), err.end());  // the children end in either order
  EXPECT_EQ(err,
            (std::vector<std::string>{"GPU 0 bench failed (exit status: 1).", "GPU 1 bench failed (exit status: 1).",
                                      "gpu_grind CUDA error: invalid configuration argument",
                                      "gpu_grind CUDA error: invalid configuration argument"}));
}

}  // namespace
}  // namespace miner::test
