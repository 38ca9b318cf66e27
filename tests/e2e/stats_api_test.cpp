// The built miner mining against an in-process devpool with --api-bind, scraped by a real
// Prometheus server: the series Prometheus stores agree with what the devpool counted, and the
// exposition passes promtool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The value of the one series that Prometheus returns for `query`, if it has one.
std::optional<double> prometheus_value(int port, const std::string& query) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(2);
  auto res = client.Get(("/api/v1/query?query=" + query).c_str());
  if (!res || res->status != 200) return std::nullopt;
  const auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || doc["status"] != "success" || doc["data"]["result"].size() != 1) return std::nullopt;
  return std::stod(doc["data"]["result"][0]["value"][1].get<std::string>());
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
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("stats-api-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const int api_port = free_port();
  const int prom_port = free_port();
  {
    std::ofstream config(dir / "prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: miner\n"
           << "    static_configs:\n      - targets: ['127.0.0.1:" << api_port << "']\n";
  }
  SystemChildSpawner spawner;
  auto prometheus = spawner.spawn(
      {PROMETHEUS_EXE,
       {"--config.file=" + (dir / "prometheus.yml").string(), "--storage.tsdb.path=" + (dir / "data").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=error"},
       {}});
  ASSERT_TRUE(prometheus) << prometheus.error().one_line();

  // One nonce in two is a share, one in 256 a block.
  ServedDevpool pool(untimed_config(8, 1), build::kPoolSigningSeed, build::kPoolSigDomain);
  RunOptions options;
  options.args = {"--pool-url",     pool.base(), "--address",  kAddr,
                  "--worker",       "e2e",       "--wave",     "2",
                  "--poll-secs",    "1000",      "--api-bind", "127.0.0.1:" + std::to_string(api_port),
                  "--summary-secs", "1"};
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.env["FAKE_SMI_TEMP"] = "55";
  options.timeout = seconds(40);
  std::string scrape;
  std::optional<double> stored_shares, stored_rate, stored_blocks, stored_uptime;
  options.stop_when = [&](const std::string&, const std::string&) {
    stored_shares = prometheus_value(prom_port, "miner_shares_accepted_total{gpu=\"0\",worker=\"e2e\"}");
    stored_rate = prometheus_value(prom_port, "miner_pool_side_hashrate_hps{gpu=\"0\",worker=\"e2e\"}");
    stored_blocks = prometheus_value(prom_port, "miner_blocks_accepted_total{gpu=\"0\",worker=\"e2e\"}");
    stored_uptime = prometheus_value(prom_port, "miner_uptime_seconds{gpu=\"0\",worker=\"e2e\"}");
    if (!stored_shares || *stored_shares < 4 || !stored_rate || *stored_rate <= 0 || !stored_blocks || !stored_uptime)
      return false;
    httplib::Client api("127.0.0.1", api_port);
    auto res = api.Get("/metrics");
    if (!res || res->status != 200) return false;
    scrape = res->body;
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  const std::string summary = summary_of(pool);
  (*prometheus)->send_signal(SIGTERM);
  for (int i = 0; i < 100; ++i) {
    auto state = (*prometheus)->try_wait();
    if (!state || state->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::filesystem::remove_all(dir);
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

  const std::filesystem::path scrape_file =
      std::filesystem::temp_directory_path() / ("stats-api-scrape-" + std::to_string(getpid()) + ".txt");
  std::ofstream(scrape_file) << scrape;
  const int check = std::system((std::string(PROMTOOL_EXE) + " check metrics < " + scrape_file.string()).c_str());
  std::filesystem::remove(scrape_file);
  EXPECT_EQ(check, 0) << scrape;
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
