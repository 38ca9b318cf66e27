// The card's temperature in the stats API of the built miner, in both modes, with the thermal
// guard on and off: /summary and /metrics show the reading the miner took, wherever the mode
// takes it (the grinding thread, or --responsive's temperature thread).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/free_port.h"
#include "support/raw_connection.h"
#include "support/run_binary.h"
#include "support/test_pool.h"

namespace miner::test {
namespace {

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Case {
  const char* name;
  bool responsive;
  bool guarded;  // --temp-max 90
  const char* thermal_state;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StatsTemperatureTest : public ::testing::TestWithParam<Case> {};

// The body of a 200 answer to GET `path`, or nothing.
std::optional<std::string> body(std::uint16_t port, const std::string& path) {
  const auto answer = raw_http_exchange(port, get_request(path, "Connection: close\r\n"));
  if (!answer || answer->rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const std::size_t at = answer->find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  return answer->substr(at + 4);
}

TEST_P(StatsTemperatureTest, TheApiShowsTheCardsReading) {
  const Case& c = GetParam();
  Hash32 none{};  // no nonce meets it: no results, only waves
  TestPool pool(none, none);
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  RunOptions o;
  o.args = {"--pool-url",  pool.base_url(),
            "--address",   kAddr,
            "--worker",    "e2e",
            "--wave",      "2",
            "--poll-secs", "1",
            "--api-bind",  "127.0.0.1:" + std::to_string(port)};
  if (c.responsive) o.args.push_back("--responsive");
  if (c.guarded) o.args.insert(o.args.end(), {"--temp-max", "90"});
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["FAKE_SMI_TEMP"] = "55";
  o.timeout = std::chrono::seconds(90);  // a bound for a run that hangs, far beyond what a slow machine needs
  // Stops once the API shows a reading, or once the first hashrate line (which takes one) is out;
  // without a limit the default mode reads the card for that line only.
  std::optional<std::string> summary, metrics;
  o.stop_when = [&](const std::string& out, const std::string&) {
    summary = body(port, "/summary");
    if (!summary) return false;
    const auto doc = nlohmann::json::parse(*summary, nullptr, false);
    const bool read = !doc.is_discarded() && !doc["gpus"][0]["temperature"].is_null();
    if (!read && out.find("hashrate: ") == std::string::npos) return false;
    metrics = body(port, "/metrics");
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, o);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  ASSERT_TRUE(summary.has_value());
  const auto doc = nlohmann::json::parse(*summary);
  const auto& gpu = doc["gpus"][0];
  EXPECT_EQ(gpu["temperature"], 55) << *summary;
  EXPECT_EQ(gpu["thermal_state"], c.thermal_state) << *summary;
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->find("\nminer_gpu_temperature_celsius{gpu=\"0\",worker=\"e2e\"} 55\n"), std::string::npos)
      << *metrics;
  // The guard's limit beside the reading; none without --temp-max.
  const std::size_t limit = metrics->find("\nminer_gpu_temperature_limit_celsius{gpu=\"0\",worker=\"e2e\"} 90\n");
  if (c.guarded) {
    EXPECT_EQ(gpu["temperature_limit"], 90) << *summary;
    EXPECT_NE(limit, std::string::npos) << *metrics;
  } else {
    EXPECT_TRUE(gpu["temperature_limit"].is_null()) << *summary;
    EXPECT_EQ(metrics->find("miner_gpu_temperature_limit_celsius{"), std::string::npos) << *metrics;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, StatsTemperatureTest,
                         ::testing::Values(Case{"Default", false, false, "disabled"},
                                           Case{"DefaultGuarded", false, true, "ok"},
                                           Case{"Responsive", true, false, "disabled"},
                                           Case{"ResponsiveGuarded", true, true, "ok"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace miner::test
