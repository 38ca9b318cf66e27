// The stats API's documents from fixed figures: the series a dashboard reads (the accepted work,
// the pool's reachability, the cards' names, the paused thermal state, the supervisor's stale
// flag), one shape of /summary for one card and for a rig, and the rig's pool-side interval from
// its summed counts, and the card telemetry.
#include "app/stats_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/rig_monitor.h"
#include "app/status_report.h"
#include "mining/pool_side_rate.h"
#include "util/clock.h"

namespace miner::test {
namespace {

const BuildInfo kBuild{"1.0", "cpu", false};

// A card's figures after `shares` accepted shares of 2^16 hashes each (a share target of 2^240)
// in `seconds`.
MinerFigures card(std::uint64_t shares, double seconds) {
  MinerFigures f;
  f.kernel = "plain";
  f.thermal_state = "ok";
  f.wave = 4096;
  f.device_rate = 5000;
  f.chains = 1000 * shares;
  f.waves = 10;
  f.shares_found = f.shares_sent = f.shares_accepted = shares;
  f.accepted_work = static_cast<double>(shares) * 65536;
  f.share_work = 65536;
  f.uptime_seconds = seconds;
  f.pool_side = pool_side_rate(shares, f.accepted_work, seconds, f.share_work);
  f.temperature = 60;
  f.temperature_limit = 80;
  return f;
}

// The view of a rig whose cards have each just sent `cards[i]` in a status report.
RigView rig_view(const std::vector<MinerFigures>& cards) {
  FakeClock clock;
  RigMonitor rig(static_cast<unsigned>(cards.size()), "rig", {}, clock);
  for (unsigned i = 0; i < cards.size(); ++i) {
    rig.child_started(i, true);
    rig.receive(i, encode_status_report(StatusReport{cards[i], {}, {}, {}}));
  }
  EXPECT_EQ(rig.rejected_reports(), 0u);
  return rig.view();
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(StatsDocumentsTest, TheSeriesADashboardReads) {
  MinerFigures paused = card(0, 100);
  paused.thermal_state = "paused";
  paused.pool_reachable = false;
  RigView view = rig_view({card(3, 100), paused});
  view.listed = {{0, "NVIDIA GeForce RTX 3060", "GPU-5d5b7f2c-1f11-4a0b-9c5f-2d0e8a9b7c31"},
                 {1, "Card \"X\"\x1b[2J", "GPU-7d1b"},
                 {5, "Not mined here", "GPU-5"}};
  const std::string text = metrics_text(view, kBuild);
  for (
      const char* line : {
          "# TYPE miner_accepted_work_total counter",
          R"(miner_accepted_work_total{gpu="0",worker="rig-g0"} 196608)",
          R"(miner_accepted_work_total{gpu="1",worker="rig-g1"} 0)",
          "# TYPE miner_pool_reachable gauge",
          R"(miner_pool_reachable{gpu="0",worker="rig-g0"} 1)",
          R"(miner_pool_reachable{gpu="1",worker="rig-g1"} 0)",
          R"(miner_thermal_state{gpu="1",state="paused",worker="rig-g1"} 1)",
          "# TYPE miner_gpu_temperature_limit_celsius gauge",
          R"(miner_gpu_temperature_limit_celsius{gpu="0",worker="rig-g0"} 80)",
          R"(miner_gpu_temperature_limit_celsius{gpu="1",worker="rig-g1"} 80)",
          R"(miner_gpu_info{gpu="0",name="NVIDIA GeForce RTX 3060",uuid="GPU-5d5b7f2c-1f11-4a0b-9c5f-2d0e8a9b7c31",worker="rig-g0"} 1)",
          R"(miner_gpu_info{gpu="1",name="Card \"X\"\\x1b[2J",uuid="GPU-7d1b",worker="rig-g1"} 1)",
          R"(miner_card_reports_stale{gpu="0",worker="rig-g0"} 0)",
          "# HELP miner_device_hashrate_hps Hashes (whole chains) per second of the last hashrate line",
      })
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  for (const char* series :
       {"miner_pool_side_hashrate_hps", "miner_pool_side_hashrate_lower_hps", "miner_pool_side_hashrate_upper_hps"}) {
    const std::size_t help = text.find(std::string("# HELP ") + series + " ");
    ASSERT_NE(help, std::string::npos) << series;
    std::string line = text.substr(help, text.find('\n', help) - help);
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(line.find("hashes (chains) per second"), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("miner_stale"), std::string::npos) << text;
  EXPECT_EQ(text.find("gpu=\"5\""), std::string::npos) << "a listed card the rig does not mine";

  // A card without a listing (pinned with --gpu-index) has no info series; with its own, it has.
  const std::string pinned = metrics_text(card_view(card(1, 10)), kBuild);
  EXPECT_EQ(pinned.find("miner_gpu_info"), std::string::npos) << pinned;
  EXPECT_EQ(pinned.find("miner_card_reports_stale"), std::string::npos) << pinned;
  MinerFigures own = card(1, 10);
  own.worker = "w";
  EXPECT_TRUE(has_line(metrics_text(card_view(own, {{0, "A", "GPU-a"}}), kBuild),
                       R"(miner_gpu_info{gpu="0",name="A",uuid="GPU-a",worker="w"} 1)"));
}

// Each object's members and the kind of each value, arrays by the shape of each element.
nlohmann::json shape(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = shape(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(shape(element));
    return out;
  }
  return value.type_name();
}

// Each leaf of `part` as it is in `whole`, at the same path.
void expect_within(const nlohmann::json& part, const nlohmann::json& whole, const std::string& path) {
  if (!part.is_object()) {
    EXPECT_EQ(part, whole) << path;
    return;
  }
  for (const auto& [key, member] : part.items()) {
    ASSERT_TRUE(whole.contains(key)) << path << "/" << key;
    expect_within(member, whole.at(key), path + "/" + key);
  }
}

TEST(StatsDocumentsTest, SummaryHasOneShapeForOneCardAndForARig) {
  MinerFigures one_card = card(3, 100);
  one_card.worker = "w";
  const std::string one_text = summary_json(card_view(one_card), kBuild);
  const std::string rig_text = summary_json(rig_view({card(3, 100), card(5, 100)}), kBuild);
  for (const std::string* text : {&one_text, &rig_text}) {
    const std::size_t build = text->find("{\"build\":{"), total = text->find(",\"total\":{"),
                      gpus = text->find(",\"gpus\":[");
    EXPECT_TRUE(build == 0 && build < total && total < gpus && gpus != std::string::npos) << *text;
  }
  const auto one = nlohmann::json::parse(one_text), rig = nlohmann::json::parse(rig_text);
  EXPECT_EQ(shape(one["build"]), shape(rig["build"]));
  EXPECT_EQ(shape(one["total"]), shape(rig["total"]));
  ASSERT_EQ(one["gpus"].size(), 1u);
  ASSERT_EQ(rig["gpus"].size(), 2u);
  for (const auto& g : rig["gpus"]) EXPECT_EQ(shape(one["gpus"][0]), shape(g));
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(rig.size(), 3u);

  // A total holds what sums: no reading, level or name of one card.
  const auto& total = rig["total"];
  for (const char* member :
       {"gpu", "worker", "temperature", "temperature_limit", "thermal_state", "kernel", "wave", "pool_reachable"})
    EXPECT_FALSE(total.contains(member)) << member;
  EXPECT_FALSE(total["shares"].contains("waiting"));
  EXPECT_EQ(total["chains"], 8000);
  EXPECT_EQ(total["device_hashrate"], 10000);
  EXPECT_EQ(total["shares"]["accepted"], 8);
  EXPECT_DOUBLE_EQ(total["shares"]["accepted_work"].get<double>(), 8 * 65536.0);
  EXPECT_DOUBLE_EQ(total["lost_work_ratio"].get<double>(), 0.0);
  // One card's total is its own figures.
  expect_within(one["total"], one["gpus"][0], "total");
}

TEST(StatsDocumentsTest, TheRigsPoolSideIntervalComesFromItsSummedCounts) {
  // 3 shares in 100 s and, on a card restarted since, 12 in 40 s: 15 shares in all.
  const MinerFigures a = card(3, 100), b = card(12, 40);
  const auto total = nlohmann::json::parse(summary_json(rig_view({a, b}), kBuild))["total"]["pool_side_hashrate"];
  const double estimate = 3 * 65536.0 / 100 + 12 * 65536.0 / 40;
  const double lower = chi_square_quantile(0.05, 30) / 2 / 15 * estimate;
  const double upper = chi_square_quantile(0.95, 32) / 2 / 15 * estimate;
  EXPECT_NEAR(total["estimate"].get<double>(), estimate, estimate * 1e-12);
  EXPECT_NEAR(total["lower_90"].get<double>(), lower, lower * 1e-12);
  EXPECT_NEAR(total["upper_90"].get<double>(), upper, upper * 1e-12);
  // Narrower than the sum of the cards' own intervals, which would be far too wide.
  EXPECT_GT(total["lower_90"].get<double>(), a.pool_side.lower + b.pool_side.lower);
  EXPECT_LT(total["upper_90"].get<double>(), a.pool_side.upper + b.pool_side.upper);

  // No share anywhere: the upper bound of two cards like one card's, not twice it.
  const auto none = nlohmann::json::parse(summary_json(rig_view({card(0, 100), card(0, 100)}), kBuild));
  const PoolSideRate one_card = pool_side_rate(0, 0, 100, 65536);
  EXPECT_EQ(none["total"]["pool_side_hashrate"]["estimate"], 0.0);
  EXPECT_DOUBLE_EQ(none["total"]["pool_side_hashrate"]["upper_90"].get<double>(), one_card.upper);
}

// A stale card's rates are left out of the total as out of its own entry; its counts stay in.
TEST(StatsDocumentsTest, AStaleCardsRatesAreLeftOutOfTheTotal) {
  FakeClock clock;
  RigMonitor rig(2, "rig", {}, clock);
  rig.child_started(0, true);
  rig.child_started(1, true);
  rig.receive(0, encode_status_report(StatusReport{card(3, 100), {}, {}, {}}));
  clock.advance(kStaleAfter + std::chrono::seconds(1));
  rig.receive(1, encode_status_report(StatusReport{card(12, 40), {}, {}, {}}));
  const RigView view = rig.view();
  ASSERT_TRUE(view.children[0].stale);
  ASSERT_FALSE(view.children[1].stale);
  EXPECT_EQ(view.total.device_rate, 5000u);
  EXPECT_EQ(view.total.chains, 15000u);
  EXPECT_DOUBLE_EQ(view.total.accepted_work, 15 * 65536.0);
  EXPECT_DOUBLE_EQ(view.total.pool_side.rate, 12 * 65536.0 / 40);
  EXPECT_DOUBLE_EQ(view.total.pool_side.upper, pool_side_rate(12, 12 * 65536.0, 40, 65536).upper);
  // The summary lines count every card's last report.
  EXPECT_EQ(rig.total().device_rate, 10000u);
}

// The card telemetry through the supervisor: a card's reading in both documents, the throttle
// reasons by name in /summary; a stale card's, and a figure never read, absent / null.
TEST(StatsDocumentsTest, CardTelemetryIsShownWhileTheCardsReportsAreFresh) {
  FakeClock clock;
  RigMonitor rig(2, "rig", {}, clock);
  MinerFigures read = card(3, 100);
  read.power_watts = 250;
  read.sm_clock_mhz = 1800;
  read.throttle_reasons = ThrottleReasons{0x44};
  read.hashes_per_joule = 20;
  read.gpu_name = "Card \x1b";
  MinerFigures unread = read;  // its name and fan never read
  unread.gpu_name.clear();
  rig.child_started(0, true);
  rig.child_started(1, true);
  rig.receive(0, encode_status_report(StatusReport{read, {}, {}, {}}));
  clock.advance(kStaleAfter + std::chrono::seconds(1));
  rig.receive(1, encode_status_report(StatusReport{unread, {}, {}, {}}));
  const RigView view = rig.view();
  ASSERT_TRUE(view.children[0].stale);

  const std::string text = metrics_text(view, kBuild);
  EXPECT_TRUE(has_line(text, R"(miner_gpu_power_watts{gpu="1",worker="rig-g1"} 250)")) << text;
  EXPECT_TRUE(has_line(text, R"(miner_gpu_sm_clock_megahertz{gpu="1",worker="rig-g1"} 1800)")) << text;
  EXPECT_TRUE(has_line(text, R"(miner_gpu_throttle_reasons{gpu="1",worker="rig-g1"} 68)")) << text;
  EXPECT_TRUE(has_line(text, R"(miner_device_hashes_per_joule{gpu="1",worker="rig-g1"} 20)")) << text;
  for (const char* absent : {"miner_gpu_power_watts{gpu=\"0\"", "miner_gpu_name_info{", "miner_gpu_fan_speed_percent{",
                             "miner_gpu_temperature_limit_celsius{gpu=\"0\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;

  const auto doc = nlohmann::json::parse(summary_json(view, kBuild));
  const auto& stale = doc["gpus"][0];
  const auto& fresh = doc["gpus"][1];
  for (const char* member :
       {"power_watts", "sm_clock_mhz", "throttle_reasons", "hashes_per_joule", "name", "temperature_limit"})
    EXPECT_TRUE(stale[member].is_null()) << member << stale;
  EXPECT_EQ(fresh["temperature_limit"], 80);
  EXPECT_EQ(fresh["power_watts"], 250);
  EXPECT_EQ(fresh["throttle_reasons"],
            nlohmann::json::parse(R"({"mask":68,"names":["sw_power_cap","hw_thermal_slowdown"]})"));
  EXPECT_TRUE(fresh["name"].is_null());
  EXPECT_TRUE(fresh["fan_percent"].is_null());
  EXPECT_FALSE(doc["total"].contains("power_watts")) << doc["total"];  // a reading has no rig total

  // A name read is a series of its own, its label as the console writes it.
  const std::string one = metrics_text(card_view(read, {}), kBuild);
  EXPECT_TRUE(has_line(one, R"(miner_gpu_name_info{gpu="0",name="Card \\x1b",worker=""} 1)")) << one;
}

}  // namespace
}  // namespace miner::test
