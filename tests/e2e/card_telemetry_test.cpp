// The card's telemetry in the stats API of the built miner, read through the in-tree stand-in of
// the driver's management library (found through LD_LIBRARY_PATH): /summary and /metrics carry
// the power, clocks, fan, throttle reasons and efficiency; without the library the miner mines
// and says once that they are not shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "build_settings.h"
#include "support/free_port.h"
#include "support/raw_connection.h"
#include "support/run_binary.h"
#include "support/served_devpool.h"

namespace miner::test {
namespace {

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The body of a 200 answer to GET `path`, or nothing.
std::optional<std::string> body(int port, const std::string& path) {
  const auto answer = raw_http_exchange(port, get_request(path, "Connection: close\r\n"));
  if (!answer || answer->rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const std::size_t at = answer->find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  return answer->substr(at + 4);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct TelemetryRun {
  RunResult result;
  nlohmann::json gpu;  // /summary's card once the stop condition held
  std::string metrics;
};

// The stand-in's answers, which it reads on every call.
std::string answers_file() { return "/tmp/card-telemetry-e2e-" + std::to_string(getpid()) + ".txt"; }

// Mines against a devpool with --api-bind and `library_dir` as LD_LIBRARY_PATH, until /summary's
// card and the standard error so far satisfy `done`.
using Done = std::function<bool(const nlohmann::json& gpu, const std::string& err)>;
TelemetryRun mine(const std::string& library_dir, const std::string& answers, const Done& done) {
  devpool::DevpoolConfig config = devpool_config(8, 1);
  config.block_period = Clock::Duration::zero();
  config.summary_period = Clock::Duration::zero();
  ServedDevpool pool(config, build::kPoolSigningSeed, build::kPoolSigDomain);
  const int port = free_port();
  const std::string file = answers_file();
  std::ofstream(file) << answers;
  RunOptions o;
  o.args = {"--pool-url",  pool.base(),
            "--address",   kAddr,
            "--worker",    "e2e",
            "--wave",      "2",
            "--poll-secs", "1000",
            "--gpu-index", "0",
            "--api-bind",  "127.0.0.1:" + std::to_string(port)};
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["LD_LIBRARY_PATH"] = library_dir;
  o.env["FAKE_NVML_FILE"] = file;
  o.timeout = std::chrono::seconds(60);  // a bound for a run that hangs, far beyond what a slow machine needs
  TelemetryRun run;
  o.stop_when = [&](const std::string&, const std::string& err) {
    const auto summary = body(port, "/summary");
    if (!summary) return false;
    const auto doc = nlohmann::json::parse(*summary, nullptr, false);
    if (doc.is_discarded() || !done(doc["gpus"][0], err)) return false;
    const auto metrics = body(port, "/metrics");
    if (!metrics) return false;
    run.gpu = doc["gpus"][0];
    run.metrics = *metrics;
    return true;
  };
  run.result = run_binary(MINER_UNLOCKED_EXE, o);
  std::remove(file.c_str());
  return run;
}

TEST(CardTelemetryTest, TheApiShowsTheCardsPowerClocksFanAndEfficiency) {
  const TelemetryRun run = mine(FAKE_NVML_DIR,
                                "power_mw 125000\nlimit_mw 220000\nsm_mhz 1710\nmem_mhz 7001\nfan 64\ngpu_util 97\n"
                                "throttle 0x0c\nname Fake Card 0\nuuid GPU-12345678-0000-0000-0000-000000000000\n",
                                [](const nlohmann::json& gpu, const std::string&) {
                                  // the first hashrate line's figure, for the efficiency
                                  return gpu["device_hashrate"].get<double>() > 0;
                                });
  ASSERT_TRUE(run.result.stopped) << run.result.out << run.result.err;
  const nlohmann::json& g = run.gpu;
  EXPECT_EQ(g["power_watts"], 125) << g;
  EXPECT_EQ(g["power_limit_watts"], 220);
  EXPECT_EQ(g["sm_clock_mhz"], 1710);
  EXPECT_EQ(g["memory_clock_mhz"], 7001);
  EXPECT_EQ(g["fan_percent"], 64);
  EXPECT_EQ(g["utilization_percent"], 97);
  EXPECT_EQ(g["name"], "Fake Card 0");
  EXPECT_EQ(g["uuid"], "GPU-12345678-0000-0000-0000-000000000000");
  EXPECT_EQ(g["throttle_reasons"], nlohmann::json::parse(R"({"mask":12,"names":["sw_power_cap","hw_slowdown"]})"));
  EXPECT_DOUBLE_EQ(g["hashes_per_joule"].get<double>(), g["device_hashrate"].get<double>() / 125.0);

  const std::string& m = run.metrics;
  const std::string card = "{gpu=\"0\",worker=\"e2e\"} ";
  for (const std::string& sample :
       {"miner_gpu_power_watts" + card + "125\n", "miner_gpu_power_limit_watts" + card + "220\n",
        "miner_gpu_sm_clock_megahertz" + card + "1710\n", "miner_gpu_memory_clock_megahertz" + card + "7001\n",
        "miner_gpu_fan_speed_percent" + card + "64\n", "miner_gpu_utilization_percent" + card + "97\n",
        "miner_gpu_throttle_reasons" + card + "12\n",
        std::string("miner_gpu_name_info{gpu=\"0\",name=\"Fake Card 0\",worker=\"e2e\"} 1\n"),
        std::string(
            "miner_gpu_uuid_info{gpu=\"0\",uuid=\"GPU-12345678-0000-0000-0000-000000000000\",worker=\"e2e\"} 1\n")})
    EXPECT_NE(m.find("\n" + sample), std::string::npos) << sample << m;
  EXPECT_NE(m.find("\nminer_device_hashes_per_joule" + card), std::string::npos) << m;
  EXPECT_EQ(count(run.result.err, "card telemetry: "), 0u) << run.result.err;
}

// A call that fails is an absent figure and one line, however many readings fail it; the others
// are shown.
TEST(CardTelemetryTest, AFailingCallIsAnAbsentFigureAndOneLine) {
  const std::string failing = "limit_mw 200000\nsm_mhz 1500\nmem_mhz 7000\nfail nvmlDeviceGetFanSpeed 3\n";
  const TelemetryRun run =
      mine(FAKE_NVML_DIR, "power_mw 90000\n" + failing, [&](const nlohmann::json& gpu, const std::string& err) {
        if (gpu["power_watts"] == 90) std::ofstream(answers_file()) << "power_mw 100000\n" + failing;
        return gpu["power_watts"] == 100 && err.find("card telemetry: ") != std::string::npos;  // a later reading
      });
  ASSERT_TRUE(run.result.stopped) << run.result.out << run.result.err;
  EXPECT_TRUE(run.gpu["fan_percent"].is_null()) << run.gpu;
  EXPECT_TRUE(run.gpu["name"].is_null()) << run.gpu;
  EXPECT_EQ(run.metrics.find("miner_gpu_fan_speed_percent{"), std::string::npos) << run.metrics;
  EXPECT_NE(run.metrics.find("\nminer_gpu_power_watts{gpu=\"0\",worker=\"e2e\"} 100\n"), std::string::npos);
  EXPECT_EQ(count(run.result.err, "card telemetry: "), 1u) << run.result.err;
  EXPECT_NE(run.result.err.find(
                "card telemetry: nvmlDeviceGetFanSpeed: Fake Error 3 (error 3); power and clocks are not shown\n"),
            std::string::npos)
      << run.result.err;
}

TEST(CardTelemetryTest, WithoutTheLibraryTheMinerMinesAndSaysSoOnce) {
  // Mining, the API answering, the line out; then a wave later, still the one line.
  std::size_t waves_at_line = 0;
  const TelemetryRun run = mine("/nonexistent", "", [&](const nlohmann::json& gpu, const std::string& err) {
    if (err.find("card telemetry: ") == std::string::npos) return false;
    if (waves_at_line == 0) waves_at_line = gpu["waves"].get<std::size_t>() + 1;
    return gpu["waves"].get<std::size_t>() > waves_at_line;
  });
  ASSERT_TRUE(run.result.stopped) << run.result.out << run.result.err;
  EXPECT_TRUE(run.gpu["power_watts"].is_null()) << run.gpu;
  EXPECT_TRUE(run.gpu["throttle_reasons"].is_null());
  EXPECT_TRUE(run.gpu["hashes_per_joule"].is_null());
  EXPECT_EQ(run.metrics.find("miner_gpu_power_watts{"), std::string::npos) << run.metrics;
  EXPECT_EQ(count(run.result.err, "card telemetry: "), 1u) << run.result.err;
  EXPECT_NE(run.result.err.find("; power and clocks are not shown\n"), std::string::npos) << run.result.err;
}

}  // namespace
}  // namespace miner::test
