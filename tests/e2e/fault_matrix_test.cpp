// The fault matrix: the built miner (unlocked, host stand-in device) against a pool or node
// that refuses connections, closes them early, answers with errors or garbage, or is slow within
// the 3 s submit limit. In every case the miner keeps running, prints its line for the fault,
// keeps its nonces consecutive, and submits every block it finds. The cases that wait out the
// longer client limits are in fault_matrix_slow_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/json_write.h"
#include "core/work_document.h"
#include "tests/e2e/fault_harness.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kMiner = MINER_UNLOCKED_EXE;

TEST(FaultMatrixTest, FetchRefusedUntilThePoolComesUp) {
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every wave a share, never a block
  pool.server().go_down();
  bool up = false;
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string& err) {
    if (!up && count_starting(err, "fetch_work error: ") >= 2) up = pool.server().come_up();
    return pool.server().requests_to("/pool/share").size() >= 3;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(up);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const Lines errors = lines_of(r.err);
  ASSERT_GE(errors.size(), 2u);
  for (const std::string& line : errors)  // the pool threads fail silently
    expect_transport_line(
        line, "fetch_work error: GET " + user_work_url(pool.server()) + " failed: ", " " + kDash + " retrying in 1s");
  EXPECT_EQ(count_starting(r.out, "new work: height=5 "), 1u) << r.out;
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
}

TEST(FaultMatrixTest, PoolGoingDownWhileGrindingCostsNothingButItsShares) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  bool down = false, up = false;
  std::size_t shares_before = 0;
  Instant up_at{};
  HashrateWatch lines;
  // The first hashrate line seen after the pool came up, once a wave was ground past it.
  const auto line_after_up = [&]() -> std::optional<std::size_t> {
    const auto line = up ? lines.first_seen_after(up_at) : std::nullopt;
    if (!line || !ground_past(pool.server(), lines.seen_at(*line))) return std::nullopt;
    return line;
  };
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string& err) {
    lines.see(out);
    const std::size_t shares = pool.server().requests_to("/pool/share").size();
    if (!down && shares >= 3) {
      pool.server().go_down();
      down = true;
      shares_before = shares;
    }
    if (down && !up && count_starting(err, "poll error (still grinding): ") >= 2) {
      up = pool.server().come_up();
      up_at = std::chrono::steady_clock::now();
    }
    return up && shares >= shares_before + 3 && line_after_up();
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(up);
  // Mining went on through the outage, in this order: the pool came up, a wave after that ended
  // in a hashrate line, and grinding went on past the line.
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const Lines errors = lines_of(r.err);
  ASSERT_GE(errors.size(), 2u);
  for (const std::string& line : errors)
    expect_transport_line(line, "poll error (still grinding): GET " + user_work_url(pool.server()) + " failed: ");
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << "the job outlives the outage\n" << r.out;

  // The shares of the waves ground while the pool was down were lost, but their nonces were
  // used: the shares after the outage continue past them, with one jump.
  const auto nonces = nonces_of(pool.server().requests_to("/pool/share"));
  ASSERT_GT(nonces.size(), shares_before);
  std::vector<std::size_t> jumps;
  for (std::size_t i = 1; i < nonces.size(); ++i) {
    EXPECT_GT(nonces[i], nonces[i - 1]);
    if (nonces[i] != nonces[i - 1] + 1) jumps.push_back(i);
  }
  EXPECT_EQ(jumps.size(), 1u);
}

TEST(FaultMatrixTest, BlockFoundWhileThePoolRefusesIsTriedThreeTimesThenMiningGoesOn) {
  TestPool pool(filled_hash(0xff), filled_hash(0xff));  // every result a block
  Answer work = pool.work_reply();
  work.then = [&pool] { pool.server().go_down(); };  // down before the first wave ends
  pool.queue("/pool/work", {work});
  bool up = false;
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string& err) {
    if (!up && count_starting(err, "fetch_work error: ") >= 1) up = pool.server().come_up();
    return count_starting(out, "submit: pool accepted ") >= 1;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(up);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const auto found = block_nonces(r.out);
  ASSERT_GE(found.size(), 2u) << r.out;
  EXPECT_TRUE(consecutive(found));
  const std::uint64_t lost = found[0];
  const Lines errors = lines_of(r.err);
  ASSERT_GE(errors.size(), 4u) << r.err;
  for (int attempt = 1; attempt <= 3; ++attempt)
    expect_transport_line(errors[attempt - 1], "submit: transport error (attempt " + std::to_string(attempt) + "): ");
  expect_transport_line(errors[3], "fetch_work error: GET ", " " + kDash + " retrying in 1s");
  EXPECT_EQ(r.err.find("FAILED"), std::string::npos);
  EXPECT_TRUE(submits_of(pool.server(), lost).empty());

  const std::string accepted =
      "submit: pool accepted (status 200 OK): ok (h=5 nonce=" + std::to_string(found[1]) + " attempt=1)";
  EXPECT_EQ(lines_starting(r.out, "submit: ")[0], accepted);
  EXPECT_EQ(count_starting(r.out, "new work: height=5 "), 2u);
}

// A bad answer to the first fetch and to two polls; the miner reports each and goes on.
struct BadWork {
  const char* name;
  std::function<Answer(TestPool&)> answer;
  std::string detail;  // the error after "fetch_work error: " or "poll error (still grinding): "
  bool detail_is_prefix;
  // libcurl sends a request once more on a fresh connection when a kept one closes before any
  // answer, so one poll may meet two of these answers.
  bool resent = false;
};

void PrintTo(const BadWork& bad, std::ostream* os) { *os << bad.name; }

std::string cut_document(TestPool& pool) {
  const std::string doc = pool.work_body(5);
  return doc.substr(0, doc.size() / 2);
}

const BadWork kBadWork[] = {
    {"Status500", [](TestPool&) { return Answer::reply(500, "busy"); },
     "GET /pool/work returned 500 Internal Server Error: busy", false},
    {"Status204Empty", [](TestPool&) { return Answer::reply(204, ""); }, "parse /pool/work JSON: ", true},
    {"TruncatedDocument", [](TestPool& p) { return Answer::reply(200, cut_document(p)); },
     "parse /pool/work JSON: invalid JSON", true},
    {"NotJson", [](TestPool&) { return Answer::reply(200, "<html><body>502 Bad Gateway</body></html>"); },
     "parse /pool/work JSON: invalid JSON", true},
    {"ClosedMidBody",
     [](TestPool& p) { return Answer::close_mid_body(200, p.work_body(5), p.work_body(5).size() / 2); },
     "parse /pool/work JSON: ", true},
    {"ClosedWithoutAnswer", [](TestPool&) { return Answer::close(); }, "GET ", true, true},
    {"BadTargetHex",
     [](TestPool& p) {
       std::string doc = p.work_body(5);
       doc.replace(doc.find("\"target\":\"") + 10, 2, "zz");
       return Answer::reply(200, doc);
     },
     "invalid target hex: Invalid character 'z' at position 0", false},
    {"BatchOfTheWrongShape",
     [](TestPool& p) {
       std::string doc = p.work_body(5);
       doc.replace(doc.find("\"transactions\":["), 16, "\"transactions\":{\"x\":1},\"ignored\":[");
       return Answer::reply(200, doc);
     },
     "deserialize batch: invalid type: map, expected a sequence", false},
};

class BadWorkTest : public testing::TestWithParam<BadWork> {};

TEST_P(BadWorkTest, FirstFetchAndTwoPollsFailThenMiningGoesOn) {
  const BadWork& bad = GetParam();
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/work", {bad.answer(pool), pool.work_reply(), bad.answer(pool), bad.answer(pool)});
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/work").size() >= 5 && pool.server().requests_to("/pool/share").size() >= 6;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const Lines errors = lines_of(r.err);
  ASSERT_EQ(errors.size(), bad.resent && errors.size() == 2 ? 2u : 3u) << r.err;
  const std::string fetch = "fetch_work error: ", poll = "poll error (still grinding): ";
  const std::string retry = " " + kDash + " retrying in 1s";
  if (bad.detail_is_prefix) {
    expect_transport_line(errors[0], fetch + bad.detail, retry);
    expect_transport_line(errors[1], poll + bad.detail);
    EXPECT_EQ(errors.back(), errors[1]);
  } else {
    EXPECT_EQ(errors, (Lines{fetch + bad.detail + retry, poll + bad.detail, poll + bad.detail}));
  }
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << r.out;
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
}

INSTANTIATE_TEST_SUITE_P(Answers, BadWorkTest, testing::ValuesIn(kBadWork),
                         [](const testing::TestParamInfo<BadWork>& info) { return std::string(info.param.name); });

// Two transactions fewer, no coinbase, in the array form of the document.
Batch reshaped(Batch b, std::uint64_t timestamp) {
  b.transactions.resize(1);
  b.coinbase.clear();
  b.timestamp = timestamp;
  return b;
}

std::string array_form_work(std::uint64_t height, const Batch& b) {
  std::string batch;
  write_batch(batch, b);
  return "[" + std::to_string(height) + ",\"" + encode_hex(filled_hash(0)) + "\",\"" + encode_hex(filled_hash(0xff)) +
         "\"," + batch + "]";
}

TEST(FaultMatrixTest, BatchChangingShapeBetweenPollsIsMinedOnlyOnceTheHeightMoves) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  const Batch first = pool.batch_at(5);
  const Batch same_height_other_shape = reshaped(first, 1);
  const Batch next = reshaped(pool.batch_at(6), 2);
  std::string missing_extension = pool.work_body(5);
  missing_extension.replace(missing_extension.find("\"extension\""), 11, "\"extensions\"");
  pool.set_batch(6, next);
  pool.queue("/pool/work", {pool.work_reply(), Answer::reply(200, array_form_work(5, same_height_other_shape)),
                            Answer::reply(200, missing_extension), Answer::reply(200, array_form_work(6, next))});
  pool.set_height(6);                                // for the fetch after the queued answers
  pool.set_fault("/pool/longpoll", Answer::hold());  // only the poll may see the new height
  auto options = miner_options(pool.base_url());
  std::optional<std::size_t> shares_at_new_work;
  options.stop_when = [&](const std::string& out, const std::string&) {
    const std::size_t shares = pool.server().requests_to("/pool/share").size();
    if (!shares_at_new_work && out.find("new work: height=6 ") != std::string::npos) shares_at_new_work = shares;
    return shares_at_new_work && shares >= *shares_at_new_work + 3;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(lines_of(r.err), Lines{"poll error (still grinding): deserialize batch: missing field `extension`"});
  EXPECT_EQ(lines_starting(r.out, "tip moved "), Lines{"tip moved 5 -> 6, abandoning stale work"});
  const Lines work = lines_starting(r.out, "new work: ");
  ASSERT_GE(work.size(), 2u);
  EXPECT_NE(work[0].find(" mining_input=" + encode_hex(mining_input_of(first))), std::string::npos) << work[0];
  EXPECT_NE(work[1].find("new work: height=6 "), std::string::npos) << work[1];
  EXPECT_NE(work[1].find(" mining_input=" + encode_hex(mining_input_of(next))), std::string::npos) << work[1];

  // Every share carries the batch of the job it was ground for, solved; the polled batch of the
  // same height is never mined.
  const auto shares = pool.server().requests_to("/pool/share");
  bool moved = false;
  for (const ReceivedRequest& share : shares) {
    auto batch = read_batch_text(nlohmann::json::parse(share.body)["batch"].dump());
    ASSERT_TRUE(batch.ok()) << batch.error().one_line();
    Batch unsolved = *batch;
    unsolved.extension = first.extension;
    if (unsolved != first) moved = true;
    EXPECT_EQ(unsolved, moved ? next : first);
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(consecutive(nonces_of(shares)));
}

TEST(FaultMatrixTest, ShareFaultsAreSilentCountOnlyAnsweredSuccessAndStallAtMostTheSubmitLimit) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/share", {Answer::reply(200, "ok"), Answer::reply(500, "busy"), Answer::close(), Answer::hold(),
                             Answer::close_mid_body(200, "accepted", 2), Answer::trickle(202, "accepted, slowly", 1s)});
  // After the plan no share counts: each gets no answer (three refusals in a row would fetch fresh
  // work, a test of its own).
  pool.set_fault("/pool/share", Answer::close());
  std::optional<std::size_t> rates_when_done;
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    if (!rates_when_done && pool.server().requests_to("/pool/share").size() >= 7)
      rates_when_done = hashrates(out).size();
    return rates_when_done && hashrates(out).size() > *rates_when_done;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << r.out;
  const Lines rates = lines_starting(r.out, "hashrate: ");
  EXPECT_NE(rates.back().find(" worker=faults gpu_temp=55C shares=3"), std::string::npos)
      << "200, the cut 200 and the slow 202 count\n"
      << rates.back();
  // The closed share may reach the pool twice: libcurl sends a request once more on a fresh
  // connection when a kept one closes before any answer. The miner itself sends each share once.
  auto shares = pool.server().requests_to("/pool/share");
  ASSERT_GE(shares.size(), 7u);
  const bool resent = nonce_of(shares[3]) == nonce_of(shares[2]);
  if (resent) shares.erase(shares.begin() + 3);
  // So may each of the shares after the plan, which all meet a close.
  const auto same_nonce = [](const ReceivedRequest& a, const ReceivedRequest& b) { return nonce_of(a) == nonce_of(b); };
  shares.erase(std::unique(shares.begin() + 6, shares.end(), same_nonce), shares.end());
  EXPECT_TRUE(consecutive(nonces_of(shares)));
  // The held share (or the resent closed one, which met the hold) and the trickled one stall
  // the grind for the 3 s limit and no longer: with the wave after them, less than the limit
  // plus twice the longest gap after a share answered at once.
  const std::vector<std::size_t> slow = resent ? std::vector<std::size_t>{2, 4} : std::vector<std::size_t>{3, 5};
  double longest_unfaulted = 0;
  for (std::size_t i = 0; i + 1 < shares.size(); ++i)
    if (std::find(slow.begin(), slow.end(), i) == slow.end())
      longest_unfaulted = std::max(longest_unfaulted, seconds_between(shares[i], shares[i + 1]));
  for (std::size_t i : slow) {
    const double stall = seconds_between(shares[i], shares[i + 1]);
    EXPECT_GE(stall, 2.9) << i;
    EXPECT_LT(stall, 3.0 + 2 * longest_unfaulted + 0.5) << i << ", against " << longest_unfaulted << " s unfaulted";
  }
}

// The first block's submissions meet these answers; the block after it is accepted.
struct BlockFault {
  const char* name;
  std::vector<Answer> answers;
  Lines errors;          // standard error, with N for the first block's nonce
  std::string outcome;   // its submit line on standard output, empty for none
  std::size_t attempts;  // requests that reached the pool for it
};

const BlockFault kBlockFaults[] = {
    {"ClosedThreeTimes",
     {Answer::close(), Answer::close(), Answer::close()},
     {"submit: transport error (attempt 1): ", "submit: transport error (attempt 2): ",
      "submit: transport error (attempt 3): "},
     "",
     3},
    {"ClosedOnceThenAccepted",
     {Answer::close()},
     {"submit: transport error (attempt 1): "},
     "submit: pool accepted (status 200 OK): ok (h=5 nonce=N attempt=2)",
     2},
    {"Rejected500",
     {Answer::reply(500, "busy")},
     {},
     "submit: pool rejected (status 500 Internal Server Error): busy (h=5 nonce=N attempt=1)",
     1},
    {"RejectedStale409",
     {Answer::reply(409, "stale")},
     {},
     "submit: pool rejected (status 409 Conflict): stale (h=5 nonce=N attempt=1)",
     1},
    {"AcceptedButBodyCut",
     {Answer::close_mid_body(200, "accepted as block 5", 4)},
     {},
     "submit: pool accepted (status 200 OK):  (h=5 nonce=N attempt=1)",
     1},
};

void PrintTo(const BlockFault& fault, std::ostream* os) { *os << fault.name; }

class BlockFaultTest : public testing::TestWithParam<BlockFault> {};

TEST_P(BlockFaultTest, FirstBlockMeetsTheFaultTheNextIsAccepted) {
  const BlockFault& fault = GetParam();
  TestPool pool(filled_hash(0xff), filled_hash(0xff));  // every result a block
  pool.queue("/pool/submit", fault.answers);
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    const auto found = block_nonces(out);
    return found.size() >= 2 && out.find("nonce=" + std::to_string(found[1]) + " attempt=") != std::string::npos;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const auto found = block_nonces(r.out);
  ASSERT_GE(found.size(), 2u);
  EXPECT_TRUE(consecutive(found));
  const Lines errors = lines_of(r.err);
  ASSERT_EQ(errors.size(), fault.errors.size()) << r.err;
  for (std::size_t i = 0; i < errors.size(); ++i) expect_transport_line(errors[i], fault.errors[i]);

  const Lines submits = submit_lines_through(r.out, found[1]);
  ASSERT_EQ(submits.size(), fault.outcome.empty() ? 1u : 2u) << r.out;
  if (!fault.outcome.empty()) {
    EXPECT_EQ(submits[0], with_nonce(fault.outcome, found[0]));
  }
  EXPECT_EQ(submits.back().rfind("submit: pool accepted (status 200 OK): ok (h=", 0), 0u) << submits.back();
  EXPECT_NE(submits.back().find(" nonce=" + std::to_string(found[1]) + " attempt=1)"), std::string::npos);

  // Each attempt carried the solved batch the BLOCK FOUND line names, 200 ms apart.
  const auto attempts = submits_of(pool.server(), found[0]);
  ASSERT_EQ(attempts.size(), fault.attempts);
  const std::string first_block = lines_starting(r.out, "BLOCK FOUND: ")[0];
  const std::string hash = first_block.substr(first_block.find(" hash=") + 6);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    auto batch = read_batch_text(nlohmann::json::parse(attempts[i].body)["batch"].dump());
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(encode_hex(batch->extension.final_hash), hash);
    if (i > 0) {
      EXPECT_GE(seconds_between(attempts[i - 1], attempts[i]), 0.2);
    }
  }
  EXPECT_EQ(pool.server().requests_to("/pool/share").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, BlockFaultTest, testing::ValuesIn(kBlockFaults),
                         [](const testing::TestParamInfo<BlockFault>& info) { return std::string(info.param.name); });

// Solo mining: the node's submission goes through the 3 s submit client.
struct NodeFault {
  const char* name;
  std::vector<Answer> answers;
  Lines lines;         // the first block's submit lines (both streams, in order), N for its nonce
  std::size_t errors;  // how many of them are on standard error
};

const NodeFault kNodeFaults[] = {
    {"TimesOutThreeTimes",
     {Answer::hold(), Answer::hold(), Answer::hold()},
     {"submit: retry (h=5 nonce=N attempt=1): ", "submit: retry (h=5 nonce=N attempt=2): ",
      "submit: FAILED after 3 attempts (h=5 nonce=N): "},
     3},
    {"TimesOutOnceThenAccepted",
     {Answer::hold()},
     {"submit: retry (h=5 nonce=N attempt=1): ",
      "submit: accepted (h=5 nonce=N attempt=2): accepted (status 200 OK): ok"},
     1},
    {"BodyTricklesPastTheLimit",
     {Answer::trickle(200, "accepted, slowly", 500ms)},
     {"submit: accepted (h=5 nonce=N attempt=1): accepted (status 200 OK): "},
     0},
    {"Rejected500",
     {Answer::reply(500, "busy")},
     {"submit: rejected (h=5 nonce=N attempt=1): rejected (status 500 Internal Server Error): busy"},
     0},
};

void PrintTo(const NodeFault& fault, std::ostream* os) { *os << fault.name; }

class NodeFaultTest : public testing::TestWithParam<NodeFault> {};

TEST_P(NodeFaultTest, FirstBlockMeetsTheFaultTheNextIsAccepted) {
  const NodeFault& fault = GetParam();
  TestPool node(filled_hash(0xff), filled_hash(0));  // every result a block; solo ignores share_target
  node.queue("/api/internal/submit_batch", fault.answers);
  auto options = miner_options(node.base_url(), /*solo=*/true);
  options.stop_when = [&](const std::string& out, const std::string&) {
    const auto found = block_nonces(out);
    return found.size() >= 2 && out.find("nonce=" + std::to_string(found[1]) + " attempt=") != std::string::npos;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const auto found = block_nonces(r.out);
  ASSERT_GE(found.size(), 2u);
  EXPECT_TRUE(consecutive(found));
  const Lines errors = lines_of(r.err);
  const Lines out = submit_lines_through(r.out, found[1]);
  ASSERT_EQ(errors.size(), fault.errors) << r.err;
  ASSERT_EQ(out.size(), fault.lines.size() - fault.errors + 1) << r.out;
  for (std::size_t i = 0; i < fault.lines.size(); ++i) {
    const std::string expected = with_nonce(fault.lines[i], found[0]);
    const std::string& line = i < fault.errors ? errors[i] : out[i - fault.errors];
    if (i < fault.errors) {
      expect_transport_line(line, expected,
                            i + 1 == fault.lines.size() ? ""
                            : i == 0                    ? " retrying in 100ms"
                                                        : " retrying in 300ms");
    } else {
      EXPECT_EQ(line, expected);
    }
  }
  EXPECT_EQ(out.back().rfind("submit: accepted (h=", 0), 0u) << out.back();
  EXPECT_NE(out.back().find(" nonce=" + std::to_string(found[1]) + " attempt=1): accepted (status 200 OK): ok"),
            std::string::npos)
      << out.back();

  // Each attempt waited out the 3 s limit (and the pause) when the node held it.
  const auto attempts = submits_of(node.server(), found[0], "/api/internal/submit_batch");
  ASSERT_GE(attempts.size(), 1u);
  for (const ReceivedRequest& a : attempts) EXPECT_EQ(a.body.rfind("{\"prev_corvane\":[", 0), 0u);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(seconds_between(attempts[i - 1], attempts[i]), i == 1 ? 3.0 : 3.2)
        << i;  // limit and pause, less the time to send
    EXPECT_LT(seconds_between(attempts[i - 1], attempts[i]), 6.0) << i;
  }
  EXPECT_TRUE(node.server().requests_to("/pool/longpoll").empty());
  EXPECT_TRUE(node.server().requests_to("/pool/heartbeat").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, NodeFaultTest, testing::ValuesIn(kNodeFaults),
                         [](const testing::TestParamInfo<NodeFault>& info) { return std::string(info.param.name); });

TEST(FaultMatrixTest, LongPollGarbageLeavesTheTipAloneWithoutPausing) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  const std::vector<std::string> garbage = {"not json",
                                            "",
                                            R"({"height": -1})",
                                            R"({"height": 7.0})",
                                            R"({"height": "9"})",
                                            R"([{"height": 9}])",
                                            "9",
                                            R"({"height": 18446744073709551616})",
                                            R"({"height": 9, "height": 9})",
                                            R"({"height": 9)",
                                            R"({"tip": 9})"};
  std::vector<Answer> answers;
  for (const std::string& g : garbage) answers.push_back(Answer::reply(200, g));
  answers.push_back(Answer::reply(500, ""));
  answers.push_back(Answer::close_mid_body(200, R"({"height": 9})", 5));
  pool.queue("/pool/longpoll", answers);
  bool pushed = false;
  auto options = miner_options(pool.base_url());
  set_option(options, "--poll-secs", "1000");  // only the push can move the tip
  options.stop_when = [&](const std::string& out, const std::string&) {
    if (!pushed && pool.server().requests_to("/pool/longpoll").size() > answers.size() &&
        pool.server().requests_to("/pool/share").size() >= 3) {
      pool.set_height(9);
      pushed = true;
    }
    return out.find("new work: height=9 ") != std::string::npos && pool.server().requests_to("/pool/share").size() >= 6;
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_starting(r.out, "tip moved "), Lines{"tip moved 5 -> 9 (push), abandoning stale work"});
  const auto polls = pool.server().requests_to("/pool/longpoll");
  for (std::size_t i = 0; i <= answers.size(); ++i) {
    EXPECT_EQ(polls[i].param("height"), "0") << i;  // nothing was stored
    if (i > 0) {
      EXPECT_LT(seconds_between(polls[i - 1], polls[i]), 2.0) << "no pause after answer " << i - 1;
    }
  }
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
}

TEST(FaultMatrixTest, LongPollWithoutAnswerPausesThreeSecondsWhileMiningGoesOn) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.set_fault("/pool/longpoll", Answer::close());  // every long-poll is closed without an answer
  // A share that the pool received while the long-poll thread was in one of its pauses.
  const auto share_in_a_pause = [&pool] {
    const auto polls = pool.server().requests_to("/pool/longpoll");
    for (const ReceivedRequest& s : pool.server().requests_to("/pool/share"))
      for (std::size_t i = 1; i < polls.size(); ++i)
        if (s.received > polls[i - 1].received && s.received < polls[i].received) return true;
    return false;
  };
  auto options = miner_options(pool.base_url());
  options.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/longpoll").size() >= 3 && share_in_a_pause();
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << "grinding goes on during the pauses: a share arrives in one\n" << r.out << r.err;

  EXPECT_EQ(r.err, "");
  const auto polls = pool.server().requests_to("/pool/longpoll");
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(seconds_between(polls[i - 1], polls[i]), 2.9) << i;
    EXPECT_LT(seconds_between(polls[i - 1], polls[i]), 5.0) << i;
  }
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
}

}  // namespace
}  // namespace miner::test
