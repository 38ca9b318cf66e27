// The fault matrix's slow cases: a pool that holds a request, or trickles its answer, past the
// limit of the client that sent it. Each waits out that limit once (fetch 15 s, pool block 20 s,
// heartbeat 5 s after its 12 s cadence, long-poll 35 s); they carry the ctest label "slow".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/e2e/fault_harness.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kMiner = MINER_UNLOCKED_EXE;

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

// The index of the first of `shares` that arrived after `request`.
std::optional<std::size_t> first_share_after(const std::vector<ReceivedRequest>& shares,
                                             const ReceivedRequest& request) {
  for (std::size_t i = 0; i < shares.size(); ++i)
    if (shares[i].received > request.received) return i;
  return std::nullopt;
}

// With every wave one chain and one accepted share, a hashrate line's shares= names the wave it
// reports on: the line with shares=k follows the wave of share k (from 0), and its window counts
// the chains of the shares after the previous line's, through share k.
struct ReportedWaves {
  std::vector<std::uint64_t> shares;  // each line's shares=

  explicit ReportedWaves(const std::string& out) : shares(hashrate_shares(out)) {}
  // The line that reports on the wave of share `k`.
  std::optional<std::size_t> line_of(std::size_t k) const {
    const auto it = std::find(shares.begin(), shares.end(), k);
    return it == shares.end() ? std::nullopt : std::optional<std::size_t>(it - shares.begin());
  }
  // The chains that line `i` counts.
  double chains(std::size_t i) const { return static_cast<double>(i == 0 ? shares[0] + 1 : shares[i] - shares[i - 1]); }
};

// hashes / seconds rounded half away from zero, as the miner rounds its rates.
std::uint64_t rounded_rate(double chains, double seconds) {
  return static_cast<std::uint64_t>(std::llround(chains / seconds));
}

TEST(SlowFaultMatrixTest, PollHeldPastItsLimitStallsTheJobOnceThenGrindingGoesOn) {
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every wave a share, each one accepted
  pool.queue("/pool/work", {pool.work_reply(), Answer::hold()});
  auto options = miner_options(pool.base_url());
  // Done once the line on the wave after the stall, the line after it, and that one's share are in.
  options.stop_when = [&](const std::string& out, const std::string&) {
    const auto polls = pool.server().requests_to("/pool/work");
    const auto shares = pool.server().requests_to("/pool/share");
    const auto after_stall = polls.size() >= 3 ? first_share_after(shares, polls[1]) : std::nullopt;
    const ReportedWaves lines(out);
    const auto a = after_stall ? lines.line_of(*after_stall) : std::nullopt;
    return a && *a + 1 < lines.shares.size() && shares.size() > lines.shares[*a + 1];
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
  EXPECT_EQ(received_between(shares, polls[1].received, polls[2].received), 1u);
  EXPECT_TRUE(consecutive(nonces_of(shares)));

  // The wave after the stall is reported on at once, and its line counts its window's chains
  // over the whole window, the held poll's 15 s included: at most its chains over 15 s. The next
  // line's window begins after the poll gave up and ends before its own wave's share arrived,
  // and it is back to the full rate: at least its chains over that time. Both hold at any pace.
  const auto after_stall = first_share_after(shares, polls[1]);
  ASSERT_TRUE(after_stall.has_value());
  const ReportedWaves lines(r.out);
  const auto a = lines.line_of(*after_stall);
  ASSERT_TRUE(a.has_value()) << "a line on the wave after the stall\n" << r.out;
  ASSERT_LT(*a + 1, lines.shares.size()) << "and one after it\n" << r.out;
  ASSERT_LT(lines.shares[*a + 1], shares.size());
  const auto rates = hashrates(r.out);
  EXPECT_LE(rates[*a], rounded_rate(lines.chains(*a), 14.9)) << lines.chains(*a) << " chains\n" << r.out;
  const double window = seconds_between(polls[1], shares[lines.shares[*a + 1]]) - 14.9;
  EXPECT_GE(rates[*a + 1], rounded_rate(lines.chains(*a + 1), window))
      << lines.chains(*a + 1) << " chains in at most " << window << " s\n"
      << r.out;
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
  HashrateWatch lines;
  std::optional<std::size_t> lines_at_second_beat;
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    lines.see(out);
    const auto beats = pool.server().requests_to("/pool/heartbeat");
    if (beats.size() < 2) return false;
    if (!lines_at_second_beat) lines_at_second_beat = lines.count();
    // A share past the second heartbeat closes the stretch; the pace is measured before it.
    return received_after(pool.server().requests_to("/pool/share"), beats[1].received) >= 1;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  const auto beats = pool.server().requests_to("/pool/heartbeat");
  const double gap = seconds_between(beats[0], beats[1]);
  EXPECT_GE(gap, 16.9) << "5 s limit, then the 12 s cadence";
  EXPECT_LT(gap, 22.0);
  const auto shares = pool.server().requests_to("/pool/share");
  expect_ground_at_pace(shares, beats[0].received, beats[1].received);
  EXPECT_TRUE(consecutive(nonces_of(shares)));

  // The heartbeat reports the rate of the last hashrate line before it (0 before the first). The
  // rate is stored just before its line is printed, so the line first seen right after the
  // heartbeat may be the one it reported.
  ASSERT_TRUE(lines_at_second_beat.has_value());
  const auto rates = hashrates(r.out);
  std::vector<std::uint64_t> reported(
      rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(std::min(rates.size(), *lines_at_second_beat + 1)));
  if (*lines_at_second_beat == 0) reported.push_back(0);
  const std::uint64_t sent = nlohmann::json::parse(beats[1].body)["hashrate"].get<std::uint64_t>();
  EXPECT_NE(std::find(reported.begin(), reported.end(), sent), reported.end()) << sent << "\n" << r.out;
}

TEST(SlowFaultMatrixTest, LongPollHeldPastItsLimitPausesThenAsksAgain) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/longpoll", {Answer::hold()});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string&) {
    const auto polls = pool.server().requests_to("/pool/longpoll");
    // Shares past the second long-poll close the stretch and show the pace after it (the first
    // long-poll leaves before the first share).
    return polls.size() >= 2 && received_after(pool.server().requests_to("/pool/share"), polls[1].received) >= 3;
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
  expect_ground_at_pace(shares, polls[0].received, polls[1].received);
  EXPECT_TRUE(consecutive(nonces_of(shares)));
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u);
}

}  // namespace
}  // namespace miner::test
