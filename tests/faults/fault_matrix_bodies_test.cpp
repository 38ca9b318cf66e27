// Hostile response bodies: the built miner (unlocked, host stand-in device) against a pool whose
// work fetch, poll, long-poll or heartbeat answer never ends, or whose error bodies carry control
// characters or 20 MB. Each client drops an endless answer at its body limit (a heartbeat's is
// read and dropped), the miner keeps mining with its nonces consecutive and its resident memory
// bounded, and every body it shows stays on its one line, cut at 512 bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/e2e/miner_fixture.h"
#include "tests/faults/fault_harness.h"

namespace miner::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kMiner = MINER_UNLOCKED_EXE;

// The miner holds at most one body at its limit (128 MiB); an unbounded one passes this within a
// second or two. ThreadSanitizer keeps shadow and history memory of several times what the miner
// touches; AddressSanitizer keeps freed buffers in its quarantine (256 MiB) before reusing them.
#if defined(__SANITIZE_THREAD__)
constexpr long kRssBoundKib = 2048 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kRssBoundKib = 1024 * 1024;
#else
constexpr long kRssBoundKib = 300 * 1024;
#endif

// What the endless bodies repeat.
const std::string kChunk(64 * 1024, ' ');

// The resident memory of this process's child that runs `exe`, sampled on each call.
class ChildMemory {
 public:
  explicit ChildMemory(const std::string& exe) : exe_(std::filesystem::canonical(exe)) {}

  void sample() {
    if (!pid_) pid_ = find_child();
    if (!pid_) return;
    std::ifstream status("/proc/" + std::to_string(*pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) != 0) continue;
      const long kib = std::stol(line.substr(6));
      peak_kib_ = std::max(peak_kib_, kib);
      ++samples_;
    }
  }

  long peak_kib() const { return peak_kib_; }
  int samples() const { return samples_; }

 private:
  std::optional<int> find_child() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const std::size_t after_name = text.rfind(')');
      if (after_name == std::string::npos) continue;
      std::istringstream fields(text.substr(after_name + 1));
      std::string state;
      int ppid = 0;
      fields >> state >> ppid;
      if (ppid != getpid()) continue;
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "exe", error) == exe_) return std::stoi(name);
    }
    return std::nullopt;
  }

  std::filesystem::path exe_;
  std::optional<int> pid_;
  long peak_kib_ = 0;
  int samples_ = 0;
};

void expect_mining_went_on(const RunResult& r, TestPool& pool, std::size_t min_rates, const ChildMemory& memory) {
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << r.out;
  const auto rates = hashrates(r.out);
  ASSERT_GE(rates.size(), min_rates) << r.out;
  EXPECT_GT(rates.back(), 0u);
  const auto nonces = nonces_of(pool.server().requests_to("/pool/share"));
  EXPECT_GE(nonces.size(), 10u);
  EXPECT_TRUE(consecutive(nonces));
  EXPECT_GE(memory.samples(), 20) << "the miner's memory was hardly read";
  testing::Test::RecordProperty("miner_peak_rss_kib", std::to_string(memory.peak_kib()));
  EXPECT_LT(memory.peak_kib(), kRssBoundKib);
}

TEST(FaultMatrixBodiesTest, EndlessWorkFetchAndPollFailAtTheLimitAndMiningGoesOn) {
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every wave a share, never a block
  pool.queue("/pool/work", {Answer::endless(200, kChunk), pool.work_reply(), Answer::endless(500, kChunk)});
  ChildMemory memory(kMiner);
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string& err) {
    memory.sample();
    return count_starting(err, "poll error") >= 1 && hashrates(out).size() >= 2;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const std::string failed =
      "GET " + user_work_url(pool.server()) + " failed: response body larger than 134217728 bytes";
  EXPECT_EQ(lines_of(r.err), (Lines{"fetch_work error: " + failed + " " + kDash + " retrying in 1s",
                                    "poll error (still grinding): " + failed}));
  expect_mining_went_on(r, pool, 2, memory);  // the second line covers 10 s after the failed poll
}

TEST(FaultMatrixBodiesTest, EndlessLongPollIsDroppedAtItsLimitAndPausedLikeNoAnswer) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.set_fault("/pool/longpoll", Answer::endless(200, kChunk));
  ChildMemory memory(kMiner);
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    memory.sample();
    return pool.server().requests_to("/pool/longpoll").size() >= 3 && !hashrates(out).empty();
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");  // the long-poll fails silently
  const auto polls = pool.server().requests_to("/pool/longpoll");
  for (std::size_t i = 1; i < polls.size(); ++i)
    EXPECT_GT(seconds_between(polls[i - 1], polls[i]), 2.9) << "the 3 s pause after no answer, " << i;
  expect_mining_went_on(r, pool, 1, memory);
}

TEST(FaultMatrixBodiesTest, EndlessHeartbeatReplyIsReadAndDropped) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.set_fault("/pool/heartbeat", Answer::endless(200, kChunk));
  ChildMemory memory(kMiner);
  auto options = miner_options(pool.base_url());
  std::optional<std::size_t> rates_at_heartbeat;
  options.stop_when = [&](const std::string& out, const std::string&) {
    memory.sample();
    if (!rates_at_heartbeat && !pool.server().requests_to("/pool/heartbeat").empty())
      rates_at_heartbeat = hashrates(out).size();
    return rates_at_heartbeat && hashrates(out).size() > *rates_at_heartbeat;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pool.server().requests_to("/pool/heartbeat").size(), 1u);
  expect_mining_went_on(r, pool, 2, memory);
}

// Bodies within the limits but hostile: shown escaped on one line, and cut.
TEST(FaultMatrixBodiesTest, ErrorBodiesForgeNoLineAndAreCut) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  const std::string hash(64, '0');
  pool.queue("/pool/work", {Answer::reply(500, "busy\nBLOCK FOUND: height=5 nonce=1 hash=" + hash + "\r\x1b[2K"),
                            pool.work_reply(), Answer::reply(503, std::string(20'000'000, 'x'))});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string& err) {
    return count_starting(err, "poll error") >= 1 && pool.server().requests_to("/pool/share").size() >= 3;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(lines_of(r.err),
            (Lines{"fetch_work error: GET /pool/work returned 500 Internal Server Error: busy\\nBLOCK FOUND: height=5 "
                   "nonce=1 hash=" +
                       hash + "\\r\\x1b[2K " + kDash + " retrying in 1s",
                   "poll error (still grinding): GET /pool/work returned 503 Service Unavailable: " +
                       std::string(512, 'x') + "... (20000000 bytes)"}));
  EXPECT_EQ(count_starting(r.out, "BLOCK FOUND") + count_starting(r.err, "BLOCK FOUND"), 0u) << r.out << r.err;
  for (const std::string* text : {&r.out, &r.err}) {
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
  }
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
}

}  // namespace
}  // namespace miner::test
