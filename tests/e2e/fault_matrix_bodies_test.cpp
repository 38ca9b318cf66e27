// Hostile response bodies: the built miner (unlocked, host stand-in device) against a pool whose
// work fetch, poll, long-poll or heartbeat answer never ends, or whose error bodies carry control
// characters or 20 MB. Each client drops an endless answer at its body limit (a heartbeat's is
// read and dropped), the miner keeps mining with its nonces consecutive and its resident memory
// bounded, and every body it shows stays on its one line, cut at 512 bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/e2e/fault_harness.h"
#include "tests/e2e/miner_fixture.h"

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

// The stop condition of a run that meets an endless body: the miner's memory sampled on every
// call, and done once a share arrived after the fault was met, a hashrate line was seen after
// that and a wave ground past the line, and the memory was read often enough for its bound to
// mean something.
class PastTheFault {
 public:
  explicit PastTheFault(const std::string& exe) : memory_(exe) {}

  bool done(const TestPool& pool, const std::string& out, bool fault_met) {
    memory_.sample();
    lines_.see(out);
    const std::size_t shares = pool.server().requests_to("/pool/share").size();
    if (fault_met && !fault_met_at_) {
      fault_met_at_ = std::chrono::steady_clock::now();
      shares_at_fault_ = shares;
    }
    if (!fault_met_at_ || shares <= shares_at_fault_) return false;
    const auto line = lines_.first_seen_after(*fault_met_at_);
    return line && ground_past(pool.server(), lines_.seen_at(*line)) && memory_.samples() >= 20;
  }

  const ChildMemory& memory() const { return memory_; }

 private:
  ChildMemory memory_;
  HashrateWatch lines_;
  std::optional<Instant> fault_met_at_;
  std::size_t shares_at_fault_ = 0;
};

// Mining went on past the fault (a run stopped by PastTheFault::done got a hashrate line after the
// fault and a wave past that line): one job throughout, the nonces consecutive, the memory bounded.
void expect_mining_went_on(const RunResult& r, TestPool& pool, const PastTheFault& run) {
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << r.out;
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
  testing::Test::RecordProperty("miner_peak_rss_kib", std::to_string(run.memory().peak_rss_kib()));
  EXPECT_LT(run.memory().peak_rss_kib(), kRssBoundKib);
}

TEST(FaultMatrixBodiesTest, EndlessWorkFetchAndPollFailAtTheLimitAndMiningGoesOn) {
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every wave a share, never a block
  pool.queue("/pool/work", {Answer::endless(200, kChunk), pool.work_reply(), Answer::endless(500, kChunk)});
  PastTheFault run(kMiner);
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string& err) {
    return run.done(pool, out, count_starting(err, "poll error") >= 1);
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const std::string failed =
      "GET " + user_work_url(pool.server()) + " failed: response body larger than 134217728 bytes";
  EXPECT_EQ(lines_of(r.err), (Lines{"fetch_work error: " + failed + " " + kDash + " retrying in 1s",
                                    "poll error (still grinding): " + failed}));
  expect_mining_went_on(r, pool, run);
}

TEST(FaultMatrixBodiesTest, EndlessLongPollIsDroppedAtItsLimitAndPausedLikeNoAnswer) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.set_fault("/pool/longpoll", Answer::endless(200, kChunk));
  PastTheFault run(kMiner);
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    return run.done(pool, out, pool.server().requests_to("/pool/longpoll").size() >= 3);
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");  // the long-poll fails silently
  const auto polls = pool.server().requests_to("/pool/longpoll");
  for (std::size_t i = 1; i < polls.size(); ++i)
    EXPECT_GT(seconds_between(polls[i - 1], polls[i]), 2.9) << "the 3 s pause after no answer, " << i;
  expect_mining_went_on(r, pool, run);
}

TEST(FaultMatrixBodiesTest, EndlessHeartbeatReplyIsReadAndDropped) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.set_fault("/pool/heartbeat", Answer::endless(200, kChunk));
  PastTheFault run(kMiner);
  auto options = miner_options(pool.base_url());
  // The heartbeat client reads the reply for its 5 s limit; the run goes a second past that, so
  // that a heartbeat sent again at its end would be seen.
  std::optional<Instant> watched_until;
  options.stop_when = [&](const std::string& out, const std::string&) {
    const auto beats = pool.server().requests_to("/pool/heartbeat");
    const bool past_the_limit =
        !beats.empty() && std::chrono::steady_clock::now() > beats[0].received + std::chrono::seconds(6);
    if (!run.done(pool, out, !beats.empty()) || !past_the_limit) return false;
    watched_until = std::chrono::steady_clock::now();
    return true;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  // Dropped, not sent again: the next heartbeat (if the run lasted that long) waited out the
  // limit and then the 12 s cadence.
  const auto beats = pool.server().requests_to("/pool/heartbeat");
  ASSERT_FALSE(beats.empty());
  ASSERT_TRUE(watched_until.has_value());
  EXPECT_GE(seconds_between(beats[0].received, *watched_until), 6.0);
  for (std::size_t i = 1; i < beats.size(); ++i)
    EXPECT_GE(seconds_between(beats[i - 1], beats[i]), 16.9) << "5 s limit, then the 12 s cadence, " << i;
  expect_mining_went_on(r, pool, run);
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
