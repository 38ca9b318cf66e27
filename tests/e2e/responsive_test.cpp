// The built miner (host stand-in device, unlocked build) in --responsive mode against a loopback
// pool: answers that take their time hold back neither the grinding nor the next job, results
// outlive a short outage of the pool's submissions, and a stop signal lets what is queued go out
// first.
#include "mining/responsive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

RunOptions responsive_options(const std::string& pool_url) {
  RunOptions o;
  o.args = {"--pool-url", pool_url, "--address",   kAddr, "--worker",    "e2e",
            "--wave",     "2",      "--poll-secs", "1",   "--responsive"};
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["FAKE_SMI_TEMP"] = "55";
  o.timeout = seconds(60);  // a bound for a run that hangs, far beyond what a slow machine needs
  return o;
}

// Position of the `n`th (from 0) line of `out` that starts with `prefix`, or npos.
std::size_t nth_line(const std::string& out, const std::string& prefix, int n) {
  std::size_t at = 0;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind(prefix, 0) == 0 && n-- == 0) return at;
    at += line.size() + 1;
  }
  return std::string::npos;
}

TEST(ResponsiveE2eTest, QueuedBlockIsSubmittedWhileTheNextJobMines) {
  TestPool pool(filled_hash(0xff), filled_hash(0xff));  // every result a block
  // The first block's answer waits until two more jobs have started: a miner that waited for it
  // would never get there, and the run would time out.
  const auto gate = std::make_shared<Gate>();
  Answer held = Answer::gated(gate, 200, "ok");
  held.then = [&pool] { pool.set_height(6); };
  pool.queue("/pool/submit", {held});
  auto options = responsive_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    if (nth_line(out, "new work: height=5 ", 2) != std::string::npos) gate->open();
    return out.find("submit: pool accepted (status 200 OK): ok (h=5 ") != std::string::npos;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  const std::size_t answered = r.out.find("submit: pool accepted (status 200 OK): ok (h=5 ");
  EXPECT_LT(nth_line(r.out, "BLOCK FOUND: height=5 ", 0), answered);
  // The next jobs were fetched, and each ground to its own block, while the first block's answer
  // was awaited; those blocks waited their turn and went out after it, the last ones in the drain.
  EXPECT_LT(nth_line(r.out, "new work: height=5 ", 2), answered) << r.out;
  const auto submits = pool.server().requests_to("/pool/submit");
  ASSERT_GE(submits.size(), 2u);
  EXPECT_NE(submits[0].body, submits[1].body);
  EXPECT_EQ(pool.server().requests_to("/pool/share").size(), 0u);
}

TEST(ResponsiveE2eTest, SlowShareAnswerDoesNotHoldBackTheNextJob) {
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every result a share, never a block
  // The first share's answer waits until the next job (height 9) has started.
  const auto gate = std::make_shared<Gate>();
  pool.queue("/pool/share", {Answer::gated(gate, 200, "ok")});
  std::thread mover([&] {
    pool.server().wait_for(
        [](const auto& rs) {
          for (const auto& r : rs)
            if (r.path == "/pool/share") return true;
          return false;
        },
        seconds(20));
    pool.set_height(9);
  });
  int awaited_at_next_job = -1;
  auto options = responsive_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    if (out.find("new work: height=9 ") == std::string::npos) return false;
    awaited_at_next_job = gate->waiting();
    gate->open();
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  mover.join();
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  // The share was still awaited, not given up on, when the next job started.
  EXPECT_EQ(awaited_at_next_job, 1) << r.out;
  EXPECT_NE(r.out.find("tip moved 5 -> 9"), std::string::npos) << r.out;
}

// Whether a submission's `body` carries the pool's batch of `height` (its timestamp is the
// height's own).
bool at_height(const std::string& body, std::uint64_t height) {
  return body.find("\"timestamp\":" + std::to_string(1700000000 + height)) != std::string::npos;
}

// The shares and blocks the pool was sent, in the order sent (the submission thread sends one at a
// time).
std::vector<ReceivedRequest> submissions(const TestPool& pool) {
  std::vector<ReceivedRequest> sent;
  for (const ReceivedRequest& r : pool.server().requests())
    if (r.path == "/pool/share" || r.path == "/pool/submit") sent.push_back(r);
  return sent;
}

TEST(ResponsiveE2eTest, ResultsOutliveAShortOutageAndThoseOfAPassedHeightAreNotSent) {
  Hash32 block_target = filled_hash(0xff);
  block_target[0] = 0x0f;  // about one result in sixteen a block
  TestPool pool(block_target, filled_hash(0xff));
  // The outage: every share and block connection is dropped unanswered, and counted.
  const auto dropped = std::make_shared<std::atomic<std::size_t>>(0);
  Answer drop = Answer::close();
  drop.then = [dropped] { ++*dropped; };
  pool.set_fault("/pool/share", drop);
  pool.set_fault("/pool/submit", drop);

  steady_clock::time_point first_drop{}, moved{};
  bool outage = true;
  auto options = responsive_options(pool.base_url());
  options.stop_when = [&](const std::string& out, const std::string&) {
    const std::vector<ReceivedRequest> sent = submissions(pool);
    if (outage) {
      if (sent.empty()) return false;
      if (first_drop == steady_clock::time_point{}) {
        first_drop = moved = steady_clock::now();
        pool.set_height(6);  // the results of height 5 are stale from now on
      }
      bool share6 = false, block6 = false;
      for (const ReceivedRequest& r : sent) {
        share6 |= r.path == "/pool/share" && at_height(r.body, 6);
        block6 |= r.path == "/pool/submit" && at_height(r.body, 6);
      }
      // A share tried at height 6 before its first block, unless that block came first.
      const bool share_tried = share6 || steady_clock::now() - moved > seconds(10);
      if (steady_clock::now() - first_drop < seconds(5) || !block6 || !share_tried ||
          out.find(" results waiting for the pool\n") == std::string::npos)
        return false;
      pool.clear_fault("/pool/share");
      pool.set_fault("/pool/submit", Answer::reply(200, "ok"));  // accepted, and the tip stays
      outage = false;
      return false;
    }
    // Every result of height 6 tried in the outage has been answered since.
    const std::size_t unanswered = std::min(dropped->load(), sent.size());
    std::set<std::string> answered;
    for (std::size_t i = unanswered; i < sent.size(); ++i) answered.insert(sent[i].body);
    for (std::size_t i = 0; i < unanswered; ++i)
      if (at_height(sent[i].body, 6) && !answered.count(sent[i].body)) return false;
    return out.find("submit: pool answered again; ") != std::string::npos;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const std::vector<ReceivedRequest> sent = submissions(pool);
  const std::size_t unanswered = dropped->load();
  ASSERT_LE(unanswered, sent.size());
  std::set<std::string> tried, answered;
  bool share6 = false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const ReceivedRequest& s = sent[i];
    if (i < unanswered) {
      tried.insert(s.body);
      continue;
    }
    EXPECT_TRUE(answered.insert(s.body).second) << "sent again after an answer: " << s.path;
    EXPECT_FALSE(at_height(s.body, 5)) << "a result of the passed height was sent after the outage";
    share6 |= s.path == "/pool/share" && at_height(s.body, 6);
  }
  std::size_t tried6 = 0;
  for (const std::string& body : tried) {
    if (!at_height(body, 6)) continue;
    ++tried6;
    EXPECT_TRUE(answered.count(body)) << "a result of the current height was lost in the outage";
  }
  EXPECT_GE(tried6, 1u);  // the block at least
  EXPECT_TRUE(share6) << r.out;
  // The lines of the outage, in their order, and the closing line's count of what was left.
  const std::size_t waiting = r.out.find(" results waiting for the pool\n");
  const std::size_t again = r.out.find("submit: pool answered again; ");
  EXPECT_LT(waiting, again) << r.out;
  EXPECT_NE(again, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("BLOCK FOUND: height=6 "), r.out.find("submit: pool accepted (status 200 OK): ok (h=6 "));
  const std::size_t closing = r.out.find("\nfinal summary: ");
  ASSERT_NE(closing, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" unsent=", closing), std::string::npos) << r.out;
}

TEST(ResponsiveE2eTest, StopSignalLetsTheQueuedBlockGoOutFirst) {
  TestPool pool(filled_hash(0xff), filled_hash(0xff));
  pool.queue("/pool/submit", {Answer::reply(200, "ok", milliseconds(1000))});
  auto options = responsive_options(pool.base_url());
  options.stop_when = [&pool](const std::string&, const std::string&) {
    return !pool.server().requests_to("/pool/submit").empty();
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(r.signal, SIGTERM);  // ends as the signal would have ended it at once
  EXPECT_NE(r.out.find("submit: pool accepted (status 200 OK): ok (h=5 "), std::string::npos) << r.out;
}

TEST(ResponsiveE2eTest, StopSignalWaitsNoLongerThanTheDrainLimit) {
  TestPool pool(filled_hash(0xff), filled_hash(0xff));
  pool.set_fault("/pool/submit", Answer::hold());  // the block client would wait 20 s
  auto options = responsive_options(pool.base_url());
  options.stop_signal = SIGINT;
  options.timeout = seconds(60);  // room for a slow start; the bound checked is the one below
  steady_clock::time_point signalled;
  options.stop_when = [&](const std::string&, const std::string&) {
    if (pool.server().requests_to("/pool/submit").empty()) return false;
    signalled = steady_clock::now();
    return true;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  const auto ending = steady_clock::now() - signalled;
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.out.find("submit: pool"), std::string::npos) << r.out;
  // The drain limit, with room for the process to end, and well short of the block client's wait.
  EXPECT_LT(ending, kSubmissionDrainLimit + seconds(5));
}

}  // namespace
}  // namespace miner::test
