// --bench of the built miner on the host stand-in, with one-thread blocks so each wave is a chain
// per worker thread, and the fake nvidia-smi: exit status and the shape of every line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/run_binary.h"

namespace miner::test {
namespace {

TEST(BenchE2eTest, BenchesEachBalancedWaveAndTheGivenOneInALockedBuild) {
  const unsigned sms = std::max(1u, std::thread::hardware_concurrency());
  test::RunOptions options;
  options.args = {"--bench", "1", "--tpb", "1", "--wave", "2"};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");  // the fake nvidia-smi
  options.timeout = std::chrono::seconds(60);
  const test::RunResult run = test::run_binary(MINER_EXE, options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const std::vector<std::string> lines = test::lines_of(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  const std::string name = "host stand-in (" + std::to_string(sms) + " threads)";
  EXPECT_EQ(lines.front(), "bench: device=\"" + name + "\" sms=" + std::to_string(sms) +
                               " resident_threads=" + std::to_string(sms) +
                               " tpb=1 iters=1000000 seconds_per_run=1 compute_capability=8.6 card_default=plain");
  std::vector<unsigned> waves = {2};
  for (unsigned k = 1; k <= 8; ++k)
    if (sms * k != 2) waves.push_back(sms * k);
  std::sort(waves.begin(), waves.end());
  const std::vector<std::string> kernels = {"plain", "imad", "imad7"};  // every variant of the build, in turn

  // Each kernel's calibration first: its pick and its curve.
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    ASSERT_GT(lines.size(), 2 + 2 * k);
    EXPECT_TRUE(std::regex_match(lines[1 + 2 * k],
                                 std::regex("bench: kernel=" + kernels[k] + " wave auto: " + std::to_string(sms) +
                                            R"( SMs x [1-8] blocks x 1 threads = \d+, calibrated [0-9,]+ chains/s)")))
        << lines[1 + 2 * k];
    EXPECT_TRUE(lines[2 + 2 * k].starts_with("bench: kernel=" + kernels[k] + " wave auto curve: k=1 "))
        << lines[2 + 2 * k];
  }
  // Then the rounds, with the fake nvidia-smi's figures, and a line per kernel and wave.
  const std::regex round_line(R"(bench: round=(\d+)/(\d+) seconds=\d+\.\d{3} sm_clock=1500MHz temp=50C)");
  const std::regex pair_line(
      R"(bench: wave=(\d+) kernel=(\w+) chains/s=\d+\.\d min=\d+\.\d max=\d+\.\d wave_time=\d+\.\d{3}s waves=[1-9]\d*( auto)?)");
  std::size_t rounds = 0;
  std::vector<std::pair<std::string, unsigned>> pairs;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, round_line)) {
      EXPECT_EQ(std::stoul(m[1]), ++rounds);
    } else if (std::regex_match(line, m, pair_line)) {
      pairs.emplace_back(m[2], static_cast<unsigned>(std::stoul(m[1])));
    }
  }
  EXPECT_GE(rounds, 1u) << run.out;
  std::vector<std::pair<std::string, unsigned>> expected;
  for (const std::string& kernel : kernels)
    for (const unsigned wave : waves) expected.emplace_back(kernel, wave);
  EXPECT_EQ(pairs, expected) << run.out;
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(
          R"(bench: best wave=(\d+) kernel=(plain|imad|imad7) chains/s=\d+\.\d, \+\d+\.\d % over wave=\d+ )"
          R"(kernel=(plain|imad|imad7) \(\d+\.\d\), (clear of|within) the spread.*; pass --kernel [123] --wave \1.*)")))
      << lines.back();
}

// Blocks of 1025 threads cannot be launched: the first wave fails and ends the bench.
TEST(BenchE2eTest, AFailedWaveEndsTheBenchWithStatusOne) {
  const std::string sms = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string device = "device=\"host stand-in (" + sms + " threads)\" sms=" + sms + " resident_threads=" + sms;
  const std::string failed = "FAILED: kernel=plain: wave auto: a calibration wave of " +
                             std::to_string(std::stoul(sms) * 1025) + " nonces failed (device error -1)";
  const std::string figures = " compute_capability=8.6 card_default=plain";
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
       {"bench: " + device + " tpb=1025 iters=1000000 seconds_per_run=3" + figures, "bench: " + failed}},
      {"pinned_card",
       {"--bench", "1", "--tpb", "1025", "--wave", "2", "--gpu-index", "3"},
       {},
       {"bench gpu=3: " + device + " tpb=1025 iters=1000000 seconds_per_run=1" + figures, "bench gpu=3: " + failed}},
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
    EXPECT_EQ(
        starting_with(out, prefix),
        (std::vector<std::string>{prefix + device + " tpb=1025 iters=1000000 seconds_per_run=1" +
                                      " compute_capability=8.6 card_default=plain",
                                  prefix + "FAILED: kernel=plain: wave auto: a calibration wave of " +
                                      std::to_string(std::stoul(sms) * 1025) + " nonces failed (device error -1)"}));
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
