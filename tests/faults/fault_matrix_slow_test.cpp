// The fault matrix's slow cases: a pool that holds a request, or trickles its answer, past the
// limit of the client that sent it. Each waits out that limit once (fetch 15 s, pool block 20 s,
// heartbeat 5 s after its 12 s cadence, long-poll 35 s); they carry the ctest label "slow".
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/e2e/miner_fixture.h"
#include "tests/faults/fault_harness.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kMiner = MINER_UNLOCKED_EXE;

std::size_t shares_between(const std::vector<ReceivedRequest>& shares, const ReceivedRequest& from,
                           const ReceivedRequest& to) {
  return static_cast<std::size_t>(std::count_if(shares.begin(), shares.end(), [&](const ReceivedRequest& s) {
    return s.received > from.received && s.received < to.received;
  }));
}

// The first fetch meets `answer`; the miner reports it after the fetch limit and then mines.
void expect_first_fetch_fails_after_the_limit(const std::function<Answer(TestPool&)>& answer,
                                              const std::string& detail_prefix) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/work", {answer(pool)});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/share").size() >= 3;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const Lines errors = lines_of(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  expect_transport_line(errors[0], "fetch_work error: " + detail_prefix, " " + kDash + " retrying in 1s");
  const auto fetches = pool.server().requests_to("/pool/work");
  ASSERT_GE(fetches.size(), 2u);
  const double waited = seconds_between(fetches[0], fetches[1]);
  EXPECT_GE(waited, 15.9) << "15 s limit, then the 1 s pause";
  EXPECT_LT(waited, 20.0);
  EXPECT_EQ(count_starting(r.out, "new work: height=5 "), 1u);
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
}

TEST(SlowFaultMatrixTest, FetchHeldPastItsLimit) {
  expect_first_fetch_fails_after_the_limit([](TestPool&) { return Answer::hold(); }, "GET http://127.0.0.1:");
}

TEST(SlowFaultMatrixTest, FetchBodyTricklingPastItsLimitIsAnUnreadableBody) {
  expect_first_fetch_fails_after_the_limit(
      [](TestPool& pool) { return Answer::trickle(200, pool.work_body(5), 100ms); }, "parse /pool/work JSON: ");
}

TEST(SlowFaultMatrixTest, PollHeldPastItsLimitStallsTheJobOnceThenGrindingGoesOn) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/work", {pool.work_reply(), Answer::hold()});
  std::optional<std::size_t> rates_at_error;
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string& err) {
    if (!rates_at_error && !err.empty()) rates_at_error = hashrates(out).size();
    return rates_at_error && hashrates(out).size() >= *rates_at_error + 2;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const Lines errors = lines_of(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  expect_transport_line(errors[0], "poll error (still grinding): GET " + user_work_url(pool.server()) + " failed: ");
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << r.out;

  // No wave ran while the main thread waited on the poll. The poll timer started when the poll
  // did, so the next poll follows the first wave after the stall; the nonces go on from where
  // they were.
  const auto polls = pool.server().requests_to("/pool/work");
  const auto shares = pool.server().requests_to("/pool/share");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_GE(seconds_between(polls[1], polls[2]), 14.9);
  EXPECT_EQ(shares_between(shares, polls[1], polls[2]), 1u);
  EXPECT_TRUE(consecutive(nonces_of(shares)));
  // The report after the stall counts its window's few waves over the whole window, the stall
  // included; the next one is back to the full rate.
  const auto rates = hashrates(r.out);
  ASSERT_GE(rates.size(), *rates_at_error + 2);
  EXPECT_GT(rates.back(), 0u);
  EXPECT_LT(rates[rates.size() - 2], rates.back());
}

TEST(SlowFaultMatrixTest, PoolBlockSubmitHeldPastItsLimitIsRetried) {
  TestPool pool(filled_hash(0xff), filled_hash(0xff));  // every result a block
  pool.queue("/pool/submit", {Answer::hold()});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    return count_starting(out, "submit: pool accepted ") >= 1;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const auto found = block_nonces(r.out);
  ASSERT_FALSE(found.empty());
  const Lines errors = lines_of(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  expect_transport_line(errors[0], "submit: transport error (attempt 1): ");
  EXPECT_EQ(lines_starting(r.out, "submit: ")[0],
            "submit: pool accepted (status 200 OK): ok (h=5 nonce=" + std::to_string(found[0]) + " attempt=2)");
  const auto attempts = submits_of(pool.server(), found[0]);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(seconds_between(attempts[0], attempts[1]), 20.1) << "20 s limit, then the 200 ms pause";
  EXPECT_LT(seconds_between(attempts[0], attempts[1]), 25.0);
}

TEST(SlowFaultMatrixTest, HeartbeatHeldPastItsLimitDelaysOnlyTheNextHeartbeat) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/heartbeat", {Answer::hold()});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/heartbeat").size() >= 2;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  const auto beats = pool.server().requests_to("/pool/heartbeat");
  const double gap = seconds_between(beats[0], beats[1]);
  EXPECT_GE(gap, 16.9) << "5 s limit, then the 12 s cadence";
  EXPECT_LT(gap, 22.0);
  const auto shares = pool.server().requests_to("/pool/share");
  EXPECT_GE(shares_between(shares, beats[0], beats[1]), 20u) << "grinding went on";
  EXPECT_TRUE(consecutive(nonces_of(shares)));

  // The heartbeat reports the rate of the last hashrate line (0 before the first).
  const auto rates = hashrates(r.out);
  ASSERT_FALSE(rates.empty());
  const std::uint64_t sent = nlohmann::json::parse(beats[1].body)["hashrate"].get<std::uint64_t>();
  EXPECT_NE(std::find(rates.begin(), rates.end(), sent), rates.end()) << sent;
  EXPECT_GT(sent, 0u);
}

TEST(SlowFaultMatrixTest, LongPollHeldPastItsLimitPausesThenAsksAgain) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/longpoll", {Answer::hold()});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/longpoll").size() >= 2;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  const auto polls = pool.server().requests_to("/pool/longpoll");
  const double gap = seconds_between(polls[0], polls[1]);
  EXPECT_GE(gap, 37.9) << "35 s limit, then the 3 s pause";
  EXPECT_LT(gap, 45.0);
  EXPECT_EQ(polls[1].param("height"), "0");
  const auto shares = pool.server().requests_to("/pool/share");
  EXPECT_GE(shares_between(shares, polls[0], polls[1]), 50u) << "grinding went on";
  EXPECT_TRUE(consecutive(nonces_of(shares)));
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u);
}

}  // namespace
}  // namespace miner::test
