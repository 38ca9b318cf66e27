// --wave auto of the built miner on the host stand-in: the calibration's lines before the banner,
// the banner's wave, a device failure during the calibration ending the start-up with status 1,
// and a calibration wave that hangs ending it with the watchdog's 70.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"

namespace miner::test {
namespace {

const std::string kNode = "http://127.0.0.1:9";  // nothing listens: the miner only retries its fetch

TEST(WaveAutoE2eTest, CalibratesBeforeTheBannerAndMinesWithTheChosenWave) {
  test::RunOptions options;
  options.args = {"--node", kNode, "--wave", "auto"};
  options.timeout = std::chrono::seconds(30);
  options.stop_when = [](const std::string& out, const std::string&) {
    return out.find("iters=") != std::string::npos;
  };
  const test::RunResult run = test::run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(run.stopped) << run.out << run.err;
  const std::vector<std::string> out = test::lines_of(run.out);
  ASSERT_GE(out.size(), 3u) << run.out;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out[0], m,
      std::regex(
          R"(wave auto: (\d+) SMs x ([1-8]) blocks x 128 threads = (\d+), calibrated \d{1,3}(,\d{3})* chains/s)")))
      << out[0];
  const unsigned sms = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(m[1], std::to_string(sms));
  const std::string wave = std::to_string(sms * std::stoul(m[2]) * 128);
  EXPECT_EQ(m[3], wave);
  EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(wave auto curve: k=1 [0-9,]+ k=2 [0-9,]+ k=3 [0-9,]+ k=4 [0-9,]+ )"
                                                  R"(k=5 [0-9,]+ k=6 [0-9,]+ k=7 [0-9,]+ k=8 [0-9,]+ chains/s; )"
                                                  R"(host 0\.000s per wave; .*; warm-up [0-9,]+ chains/s)")))
      << out[1];
  EXPECT_EQ(out[2], "corvane-gpu-miner worker=gpu-worker SOLO node=" + kNode + " wave=" + wave +
                        " tpb=128 temp_max=0C iters=1000000");
}

// Blocks of 1025 threads cannot be launched: the first calibration wave fails.
TEST(WaveAutoE2eTest, AFailedCalibrationWaveEndsTheStartUp) {
  test::RunOptions options;
  options.args = {"--node", kNode, "--wave", "auto", "--tpb", "1025"};
  options.timeout = std::chrono::seconds(30);
  const test::RunResult run = test::run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  const unsigned sms = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(run.err,
            "gpu_grind CUDA error: invalid configuration argument\n"
            "Error: calibrate --wave auto\n\nCaused by:\n    a calibration wave of " +
                std::to_string(sms * 1025) + " nonces failed (device error -1)\n");
}

// The third wave of the calibration (in its warm-up) never returns: the calibration's watchdog,
// which fires 6 s after the longest wave that returned in this executable, ends the start-up.
TEST(WaveAutoE2eTest, ACalibrationWaveThatHangsEndsTheStartUpWithSeventy) {
  test::RunOptions options;
  options.args = {"--node", kNode, "--wave", "auto"};
  options.env["MINER_HOST_FAULT"] = "hang-after=2";
  options.timeout = std::chrono::seconds(60);
  const test::RunResult run = test::run_binary(MINER_QUICK_WATCHDOG_EXE, options);
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_EQ(run.exit_status, 70) << run.err;
  EXPECT_EQ(run.out, "") << "no calibration line, no banner";
  EXPECT_TRUE(std::regex_match(run.err, std::regex("watchdog: no wave completed for [0-9]+s\n"))) << run.err;
}

}  // namespace
}  // namespace miner::test
