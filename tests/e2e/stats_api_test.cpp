// The built miner mining against an in-process devpool with --api-bind, scraped by a real
// Prometheus server, on one card and as a rig of two under its supervisor: the series Prometheus
// stores agree with what the devpool counted, it answers the rate of the accepted work and the
// cards' names, and the exposition passes promtool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "build_settings.h"
#include "support/free_port.h"
#include "support/run_binary.h"
#include "support/served_devpool.h"
#include "util/child_process.h"

namespace miner::test {
namespace {

using namespace devpool;
using std::chrono::seconds;

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The devpool's settings with no timed tips and no periodic summary.
DevpoolConfig untimed_config(unsigned block_bits, unsigned share_bits) {
  DevpoolConfig c = devpool_config(block_bits, share_bits);
  c.block_period = Clock::Duration::zero();
  c.summary_period = Clock::Duration::zero();
  return c;
}

// The devpool's own summary lines, printed now.
std::string summary_of(ServedDevpool& pool) {
  pool.pool().print_summary();
  return pool.lines();
}

// The stand-in management library found through LD_LIBRARY_PATH, answering `text` from a file of
// its own, removed when this goes.
class TelemetryAnswers {
 public:
  TelemetryAnswers(RunOptions& options, const std::string& text)
      : path_(std::filesystem::temp_directory_path() / ("stats-api-nvml-" + std::to_string(getpid()) + ".txt")) {
    std::ofstream(path_) << text;
    options.env["LD_LIBRARY_PATH"] = FAKE_NVML_DIR;
    options.env["FAKE_NVML_FILE"] = path_.string();
  }
  ~TelemetryAnswers() { std::filesystem::remove(path_); }
  TelemetryAnswers(const TelemetryAnswers&) = delete;
  TelemetryAnswers& operator=(const TelemetryAnswers&) = delete;

 private:
  std::filesystem::path path_;
};

// A Prometheus server that scrapes 127.0.0.1:`target` every second, its data in a directory of
// its own; stopped, and the directory removed, when this goes.
class ScrapingPrometheus {
 public:
  explicit ScrapingPrometheus(int target)
      : dir_(std::filesystem::temp_directory_path() /
             ("stats-api-e2e-" + std::to_string(getpid()) + "-" + std::to_string(target))),
        port_(free_port()) {
    std::filesystem::create_directories(dir_);
    {
      std::ofstream config(dir_ / "prometheus.yml");
      config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: miner\n"
             << "    static_configs:\n      - targets: ['127.0.0.1:" << target << "']\n";
    }
    auto started = spawner_.spawn(
        {PROMETHEUS_EXE,
         {"--config.file=" + (dir_ / "prometheus.yml").string(), "--storage.tsdb.path=" + (dir_ / "data").string(),
          "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=error"},
         {}});
    if (started)
      process_ = std::move(started.value());
    else
      error_ = started.error().one_line();
  }
  ~ScrapingPrometheus() {
    // SIGTERM, and SIGKILL when it has not ended 5 s later.
    for (const int signal : {SIGTERM, SIGKILL}) {
      if (!process_ || ended()) break;
      process_->send_signal(signal);
      for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScrapingPrometheus(const ScrapingPrometheus&) = delete;
  ScrapingPrometheus& operator=(const ScrapingPrometheus&) = delete;

  // Empty once it runs.
  const std::string& error() const { return error_; }

  // The series Prometheus returns for the instant `query`: none while it has none or does not answer.
  nlohmann::json query(const std::string& query) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    auto res = client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
    if (!res || res->status != 200) return nlohmann::json::array();
    const auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded() || doc["status"] != "success" || !doc["data"]["result"].is_array())
      return nlohmann::json::array();
    return doc["data"]["result"];
  }

  // The value of the one series Prometheus returns for `query`, if it has exactly one.
  std::optional<double> value(const std::string& query) const {
    const nlohmann::json series = this->query(query);
    if (series.size() != 1) return std::nullopt;
    return std::stod(series[0]["value"][1].get<std::string>());
  }

 private:
  bool ended() const {
    auto state = process_->try_wait();
    return !state || state->has_value();
  }

  std::filesystem::path dir_;
  int port_;
  SystemChildSpawner spawner_;
  std::unique_ptr<Child> process_;
  std::string error_;
};

// The value of the sample `series` (its name and labels as the exposition writes them) in `text`.
std::optional<double> sample_of(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size() + 2));
}

// Whether promtool finds nothing to complain of in the exposition `text`.
bool promtool_passes(const std::string& text) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("stats-api-scrape-" + std::to_string(getpid()) + ".txt");
  std::ofstream(file) << text;
  const int check = std::system((std::string(PROMTOOL_EXE) + " check metrics < " + file.string()).c_str());
  std::filesystem::remove(file);
  return check == 0;
}

// GET `path` of the API on `port`: the body, or nothing when it does not answer 200.
std::optional<std::string> api_get(int port, const std::string& path) {
  httplib::Client api("127.0.0.1", port);
  api.set_connection_timeout(1);
  api.set_read_timeout(2);
  auto res = api.Get(path.c_str());
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

// Sums `name=N` over the devpool summary lines of worker e2e (its own address and the fee's).
std::uint64_t devpool_sum(const std::string& summary, const std::string& name) {
  static const std::regex kLine("worker=e2e addr=\\S+ ([^\n]*)");
  const std::regex field(" ?" + name + "=([0-9]+)");
  std::uint64_t sum = 0;
  for (std::sregex_iterator it(summary.begin(), summary.end(), kLine), end; it != end; ++it) {
    const std::string rest = " " + (*it)[1].str();
    std::smatch m;
    if (std::regex_search(rest, m, field)) sum += std::stoull(m[1]);
  }
  return sum;
}

bool has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

TEST(StatsApiAgainstPrometheus, ScrapedSeriesAgreeWithTheDevpool) {
  ASSERT_STRNE(PROMETHEUS_EXE, "") << "prometheus not found: run scripts/install-deps --test";
  ASSERT_STRNE(PROMTOOL_EXE, "") << "promtool not found: run scripts/install-deps --test";
  const int api_port = free_port();
  const ScrapingPrometheus prometheus(api_port);
  ASSERT_EQ(prometheus.error(), "");

  // One nonce in two is a share, one in 256 a block.
  ServedDevpool pool(untimed_config(8, 1), build::kPoolSigningSeed, build::kPoolSigDomain);
  RunOptions options;
  options.args = {"--pool-url",     pool.base(), "--address",  kAddr,
                  "--worker",       "e2e",       "--wave",     "2",
                  "--poll-secs",    "1000",      "--api-bind", "127.0.0.1:" + std::to_string(api_port),
                  "--summary-secs", "1"};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.env["FAKE_SMI_TEMP"] = "55";
  const TelemetryAnswers telemetry(options,
                                   "power_mw 120000\nlimit_mw 200000\nsm_mhz 1800\nmem_mhz 7000\nfan 50\n"
                                   "gpu_util 98\nthrottle 0\nname Fake Card 0\nuuid GPU-0\n");
  options.timeout = seconds(40);
  std::string scrape;
  std::optional<double> stored_shares, stored_rate, stored_blocks, stored_uptime;
  options.stop_when = [&](const std::string&, const std::string&) {
    stored_shares = prometheus.value("miner_shares_accepted_total{gpu=\"0\",worker=\"e2e\"}");
    stored_rate = prometheus.value("miner_pool_side_hashrate_hps{gpu=\"0\",worker=\"e2e\"}");
    stored_blocks = prometheus.value("miner_blocks_accepted_total{gpu=\"0\",worker=\"e2e\"}");
    stored_uptime = prometheus.value("miner_uptime_seconds{gpu=\"0\",worker=\"e2e\"}");
    if (!stored_shares || *stored_shares < 4 || !stored_rate || *stored_rate <= 0 || !stored_blocks || !stored_uptime)
      return false;
    auto body = api_get(api_port, "/metrics");
    if (!body) return false;
    scrape = *body;
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  const std::string summary = summary_of(pool);
  ASSERT_TRUE(r.stopped) << r.out << r.err << summary;
  EXPECT_EQ(r.signal, SIGTERM);  // the closing line changes nothing about how the process ends
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)summary: uptime=[0-9]+s chains=[0-9]+ shares accepted=")))
      << r.out;

  // The closing line counts what the pool counted (a share in flight at the signal may be the pool's only).
  std::smatch closing;
  ASSERT_TRUE(std::regex_search(r.out, closing,
                                std::regex("final summary: uptime=[0-9]+s chains=[0-9]+ shares accepted=([0-9]+) "
                                           "refused=([0-9]+) lost=[0-9.]+% blocks found=[0-9]+ accepted=([0-9]+) "
                                           "pool_side=[0-9]+ H/s \\(90% [0-9]+-[0-9]+\\)\n")))
      << r.out;
  const std::uint64_t miner_shares = std::stoull(closing[1]), miner_blocks = std::stoull(closing[3]);
  const std::uint64_t pool_shares = devpool_sum(summary, "shares"), pool_blocks = devpool_sum(summary, "blocks");
  EXPECT_GE(pool_shares, miner_shares) << summary;
  EXPECT_LE(pool_shares, miner_shares + 1) << summary;
  EXPECT_GE(pool_blocks, miner_blocks);
  EXPECT_LE(pool_blocks, miner_blocks + 1);
  EXPECT_EQ(devpool_sum(summary, "rejected"), std::stoull(closing[2]));
  // What Prometheus stored was true when it scraped: at most the final counts, and, from the same
  // scrape, a pool-side rate of 2 hashes per accepted share or block (share target 2^255) over the
  // seconds mined.
  EXPECT_LE(*stored_shares, static_cast<double>(miner_shares));
  EXPECT_LE(*stored_blocks, static_cast<double>(miner_blocks));
  EXPECT_NEAR(*stored_rate * *stored_uptime, 2.0 * (*stored_shares + *stored_blocks), 1e-6 * *stored_rate);
  EXPECT_TRUE(has(scrape, "miner_build_info{device=\"cpu\",pool_locked=\"false\",version=\"2.3.1\"} 1")) << scrape;
  // Unpinned, the instance listed its one card before mining.
  EXPECT_TRUE(has(scrape,
                  "miner_gpu_info{gpu=\"0\",name=\"Fake Card 0\",uuid=\"GPU-00000000-0000-0000-0000-"
                  "000000000000\",worker=\"e2e\"} 1\n"))
      << scrape;
  // The accepted work of the same scrape: 2 hashes per accepted share or block.
  // The card telemetry's series pass promtool with the others.
  EXPECT_EQ(sample_of(scrape, "miner_gpu_power_watts{gpu=\"0\",worker=\"e2e\"}"), 120.0) << scrape;
  EXPECT_TRUE(has(scrape, "miner_gpu_name_info{gpu=\"0\",name=\"Fake Card 0\",worker=\"e2e\"} 1\n")) << scrape;
  const auto work = sample_of(scrape, "miner_accepted_work_total{gpu=\"0\",worker=\"e2e\"}");
  const auto shares = sample_of(scrape, "miner_shares_accepted_total{gpu=\"0\",worker=\"e2e\"}");
  const auto blocks = sample_of(scrape, "miner_blocks_accepted_total{gpu=\"0\",worker=\"e2e\"}");
  ASSERT_TRUE(work && shares && blocks) << scrape;
  EXPECT_EQ(*work, 2.0 * (*shares + *blocks));
  EXPECT_TRUE(promtool_passes(scrape)) << scrape;
}

// A rig of two cards (the fake nvidia-smi lists two) under the supervisor, scraped by Prometheus:
// it answers the rate of each card's accepted work and the cards' names and UUIDs from the
// supervisor's listing, and every card's accepted work is 2 hashes per accepted result.
TEST(StatsApiAgainstPrometheus, ARigOfTwoCardsIsScrapedThroughItsSupervisor) {
  ASSERT_STRNE(PROMETHEUS_EXE, "") << "prometheus not found: run scripts/install-deps --test";
  ASSERT_STRNE(PROMTOOL_EXE, "") << "promtool not found: run scripts/install-deps --test";
  const int api_port = free_port();
  const ScrapingPrometheus prometheus(api_port);
  ASSERT_EQ(prometheus.error(), "");

  ServedDevpool pool(untimed_config(8, 1), build::kPoolSigningSeed, build::kPoolSigDomain);
  RunOptions options;
  options.args = {"--pool-url",  pool.base(), "--address",  kAddr,
                  "--worker",    "rig",       "--wave",     "2",
                  "--poll-secs", "1000",      "--api-bind", "127.0.0.1:" + std::to_string(api_port)};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.env["FAKE_SMI_GPUS"] = "2";
  const TelemetryAnswers telemetry(options, "cards 2\npower_mw 95000\nsm_mhz 1500\nthrottle 4\n");
  options.timeout = seconds(60);  // a bound for a run that hangs, far beyond what a slow machine needs
  nlohmann::json rates, info, summary;
  std::string scrape;
  options.stop_when = [&](const std::string&, const std::string&) {
    // Both cards' shares stored, then the rate over them.
    for (const char* gpu : {"0", "1"}) {
      const auto shares =
          prometheus.value(std::string("miner_shares_accepted_total{gpu=\"") + gpu + "\",worker=\"rig-g" + gpu + "\"}");
      if (!shares || *shares < 1) return false;
    }
    rates = prometheus.query("rate(miner_accepted_work_total[1m])");
    info = prometheus.query("miner_gpu_info");
    if (rates.size() != 2 || info.size() != 2) return false;
    const auto metrics = api_get(api_port, "/metrics");
    const auto body = api_get(api_port, "/summary");
    if (!metrics || !body) return false;
    scrape = *metrics;
    summary = nlohmann::json::parse(*body, nullptr, false);
    // Each child's telemetry reached the supervisor in its reports.
    return !summary.is_discarded() && summary["gpus"].size() == 2 && !summary["gpus"][0]["power_watts"].is_null() &&
           !summary["gpus"][1]["power_watts"].is_null();
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err << summary_of(pool);

  std::map<std::string, double> rate_of;
  for (const auto& series : rates) {
    const double value = std::stod(series["value"][1].get<std::string>());
    EXPECT_TRUE(std::isfinite(value) && value >= 0) << series;
    rate_of[series["metric"]["gpu"].get<std::string>()] = value;
  }
  EXPECT_EQ(rate_of.size(), 2u);
  EXPECT_TRUE(rate_of.contains("0") && rate_of.contains("1")) << rates;
  std::map<std::string, std::pair<std::string, std::string>> named;
  for (const auto& series : info) {
    const auto& labels = series["metric"];
    named[labels["gpu"].get<std::string>()] = {labels["name"].get<std::string>(), labels["uuid"].get<std::string>()};
    EXPECT_EQ(labels["worker"], "rig-g" + labels["gpu"].get<std::string>()) << series;
  }
  EXPECT_EQ(named, (std::map<std::string, std::pair<std::string, std::string>>{
                       {"0", {"Fake Card 0", "GPU-00000000-0000-0000-0000-000000000000"}},
                       {"1", {"Fake Card 1", "GPU-00000000-0000-0000-0000-000000000001"}}}));

  double summed_work = 0;
  for (const std::string gpu : {"0", "1"}) {
    const std::string labels = "{gpu=\"" + gpu + "\",worker=\"rig-g" + gpu + "\"}";
    const auto work = sample_of(scrape, "miner_accepted_work_total" + labels);
    const auto shares = sample_of(scrape, "miner_shares_accepted_total" + labels);
    const auto blocks = sample_of(scrape, "miner_blocks_accepted_total" + labels);
    ASSERT_TRUE(work && shares && blocks) << scrape;
    EXPECT_EQ(*work, 2.0 * (*shares + *blocks)) << gpu;
    EXPECT_EQ(sample_of(scrape, "miner_card_reports_stale" + labels), 0.0) << scrape;
    EXPECT_EQ(sample_of(scrape, "miner_gpu_power_watts" + labels), 95.0) << scrape;
    EXPECT_EQ(sample_of(scrape, "miner_gpu_sm_clock_megahertz" + labels), 1500.0) << scrape;
    EXPECT_EQ(sample_of(scrape, "miner_gpu_throttle_reasons" + labels), 4.0) << scrape;
  }
  for (const auto& g : summary["gpus"])
    EXPECT_EQ(g["throttle_reasons"]["names"], nlohmann::json::parse(R"(["sw_power_cap"])")) << g;
  ASSERT_FALSE(summary.is_discarded());
  ASSERT_EQ(summary["gpus"].size(), 2u);
  for (const auto& g : summary["gpus"]) summed_work += g["shares"]["accepted_work"].get<double>();
  EXPECT_EQ(summary["total"]["shares"]["accepted_work"].get<double>(), summed_work) << summary;
  EXPECT_TRUE(promtool_passes(scrape)) << scrape;
}

// The text of `path` so far.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits up to 30 s for `done` to hold for the text of `path`.
bool wait_for_file(const std::string& path, const std::function<bool(const std::string&)>& done) {
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  while (!done(file_text(path))) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A process started with SIGINT ignored (as a shell's background job is) kept mining through
// A bind to port 0 gets any free port, and the line that says where the API listens names it.
TEST(StatsApiListening, TheLineNamesThePortTheServerGot) {
  RunOptions options;
  options.args = {"--node", "http://127.0.0.1:1", "--wave", "2", "--poll-secs", "1", "--api-bind", "127.0.0.1:0"};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.timeout = seconds(20);
  static const std::regex kListening("(^|\n)stats API listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
  int status = 0;
  options.stop_when = [&](const std::string& out, const std::string&) {
    std::smatch m;
    if (!std::regex_search(out, m, kListening)) return false;
    httplib::Client api("127.0.0.1", std::stoi(m[2]));
    auto res = api.Get("/summary");
    status = res ? res->status : -1;
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(status, 200) << r.out;
  EXPECT_EQ(r.out.find(":0\n"), std::string::npos) << r.out;
}

// SIGINT before the closing line existed; it still does, and prints that line only when a signal
// ends it.
TEST(ClosingSummary, AnIgnoredSignalStaysIgnored) {
  const std::string base =
      (std::filesystem::temp_directory_path() / ("closing-summary-" + std::to_string(getpid()))).string();
  const std::string out_file = base + ".out", err_file = base + ".err";
  const std::string path_env = "PATH=" + std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGINT, SIG_IGN);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    // No node answers: the miner retries its work every second.
    const char* argv[] = {
        MINER_UNLOCKED_EXE, "--node", "http://127.0.0.1:1", "--wave", "2", "--poll-secs", "1", nullptr};
    const char* envp[] = {path_env.c_str(), nullptr};
    execve(MINER_UNLOCKED_EXE, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  // The nonce partition line follows the setting up of its signal handling.
  EXPECT_TRUE(wait_for_file(out_file, [](const std::string& text) {
    return text.find("nonce partition: ") != std::string::npos;
  })) << file_text(out_file);
  const std::size_t retries_before = count_of(file_text(err_file), "fetch_work error: ");
  kill(pid, SIGINT);
  // Two more retries since: had SIGINT been caught, the process would have ended (by SIGINT, see
  // below) rather than gone on.
  EXPECT_TRUE(wait_for_file(err_file, [&](const std::string& text) {
    return count_of(text, "fetch_work error: ") >= retries_before + 2;
  })) << file_text(err_file);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still mining, and no closing line yet
  EXPECT_EQ(file_text(out_file).find("final summary: "), std::string::npos) << file_text(out_file);
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The first stop signal caught is the one the process ends by.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  const std::string out = file_text(out_file);
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  const auto first = out.find("final summary: ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("final summary: ", first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace miner::test
