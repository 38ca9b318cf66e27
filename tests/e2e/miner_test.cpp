// The built miner (host stand-in device, unlocked build) mining against a loopback pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/pow.h"
#include "core/work_document.h"
#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using std::chrono::seconds;

// 64 hex digits, which decode to the 32 bytes signature_verifies insists on.
const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Extra arguments go after the fixed ones, so the positions of the fixed ones hold for each
// caller. LongPollPushAbandonsJob relies on this: it erases entries 8 and 9, the --poll-secs pair,
// by index.
RunOptions miner_options(const std::string& pool_url, std::vector<std::string> extra = {}) {
  RunOptions o;
  o.args = {"--pool-url", pool_url, "--address", kAddr, "--worker", "e2e", "--wave", "2", "--poll-secs", "1"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  // The fixtures' directory comes first, so a program there is found before one of the same name
  // on the host.
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["FAKE_SMI_TEMP"] = "55";
  o.timeout = seconds(60);
  return o;
}

std::size_t count_of(const std::vector<ReceivedRequest>& rs, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : rs) n += r.path == path;
  return n;
}

// Stops the miner once `n` requests have reached `path`.
std::function<bool(const std::string&, const std::string&)> after_requests(TestServer& server, const std::string& path,
                                                                           std::size_t n) {
  // The path and count are copied because the returned function outlives this call. The server is
  // held by reference, so the pool must outlive the run.
  return [&server, path, n](const std::string&, const std::string&) { return server.requests_to(path).size() >= n; };
}

TEST(MinerE2eTest, SignedFetchAndSharesTheReferenceConfirms) {
  // The first target is for blocks, the second for shares: an all-zero target is out of reach, an
  // all-0xff one admits any hash.
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every result a share, never a block
  auto options = miner_options(pool.base_url());
  // Two shares are waited for because the loop below reads shares[0] and shares[1].
  options.stop_when = after_requests(pool.server(), "/pool/share", 2);
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  const auto fetches = pool.server().requests_to("/pool/work");
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches[0].param("address"), kAddr);
  EXPECT_EQ(fetches[0].param("worker"), "e2e");
  EXPECT_TRUE(signature_verifies(kAddr, fetches[0].param("sig")));

  // With no block found the pool stays at its height, so one served batch and one mining input
  // serve for both shares.
  const Batch served = pool.batch_at(pool.height());
  const Hash32 input = mining_input_of(served);
  const auto shares = pool.server().requests_to("/pool/share");
  for (std::size_t i = 0; i < 2; ++i) {
    const auto body = nlohmann::json::parse(shares[i].body);
    EXPECT_EQ(shares[i].content_type, "application/json");
    EXPECT_EQ(body["miner_addr"], kAddr);
    EXPECT_EQ(body["worker"], "e2e");
    EXPECT_TRUE(signature_verifies(kAddr, body["sig"]));
    auto batch = read_batch_text(body["batch"].dump());
    ASSERT_TRUE(batch.ok()) << batch.error().one_line();
    // Putting the served extension back into a copy lets one comparison cover all the other
    // fields, while the solved extension stays in batch for the hash check.
    Batch unsolved = *batch;
    unsolved.extension = served.extension;
    EXPECT_EQ(unsolved, served);  // only the extension changed
    // The hash is computed again from the submitted nonce, so a wrong final_hash is caught even if
    // it would meet the target.
    const Hash32 expected = pow_hash(input, batch->extension.nonce, POW_ITERS);
    EXPECT_EQ(batch->extension.final_hash, expected);
    EXPECT_TRUE(meets_target(expected, pool.share_target()));
  }
  EXPECT_EQ(count_of(pool.server().requests(), "/pool/submit"), 0u);
  EXPECT_NE(r.out.find("nonce partition: worker=e2e stripe_base=0x"), std::string::npos);
  EXPECT_NE(r.out.find("dev-fee: 4% -> "), std::string::npos);
  EXPECT_NE(r.out.find("new work: height=5 "), std::string::npos);
}

TEST(MinerE2eTest, BlockGoesToSubmitAndNewWorkFollows) {
  TestPool pool(filled_hash(0xff), filled_hash(0xff));  // every result a block
  auto options = miner_options(pool.base_url());
  // Height 6 shows up only after the block at height 5 has been taken, so the submit request and
  // its log line exist by the time the miner is stopped.
  options.stop_when = [&](const std::string& out, const std::string&) {
    return out.find("new work: height=6 ") != std::string::npos;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_NE(r.out.find("BLOCK FOUND: height=5 nonce="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("submit: pool accepted (status 200 OK): ok (h=5 nonce="), std::string::npos) << r.out;
  EXPECT_EQ(count_of(pool.server().requests(), "/pool/share"), 0u);
  const auto submits = pool.server().requests_to("/pool/submit");
  ASSERT_GE(submits.size(), 1u);
  const auto body = nlohmann::json::parse(submits[0].body);
  auto batch = read_batch_text(body["batch"].dump());
  ASSERT_TRUE(batch.ok());
  // The nonce and hash come from the submitted body, which ties the printed line to what the pool
  // received.
  const std::string printed =
      "nonce=" + std::to_string(batch->extension.nonce) + " hash=" + encode_hex(batch->extension.final_hash);
  EXPECT_NE(r.out.find(printed), std::string::npos) << printed;
}

TEST(MinerE2eTest, LongPollPushAbandonsJob) {
  // With both targets at zero no result is sent in, so the height changes only through set_height
  // below.
  TestPool pool(filled_hash(0), filled_hash(0));  // nothing qualifies
  // A poll interval of 1000 s is far beyond the 60 s run limit, so timed polling cannot bring in
  // height 9 before the test ends.
  auto options = miner_options(pool.base_url(), {"--poll-secs", "1000"});
  options.args.erase(options.args.begin() + 8, options.args.begin() + 10);  // the default --poll-secs 1
  // The tip moves once the miner grinds the work of height 5; only a push can tell it so.
  options.stop_when = [&](const std::string& out, const std::string&) {
    // This callback runs repeatedly; the check for height 5 makes the move happen once.
    if (pool.height() == 5 && out.find("new work: height=5 ") != std::string::npos) pool.set_height(9);
    return out.find("new work: height=9 ") != std::string::npos;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_NE(r.out.find("tip moved 5 -> 9 (push), abandoning stale work"), std::string::npos) << r.out;
  const auto polls = pool.server().requests_to("/pool/longpoll");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].param("height"), "0");
}

TEST(MinerE2eTest, ThermalCutoffEndsRunWithStatus75) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  auto options = miner_options(pool.base_url(), {"--temp-max", "70", "--gpu-index", "2"});
  // The reading equals the limit, 70 against 70, which pins the cutoff as "at or above".
  options.env["FAKE_SMI_TEMP"] = "70";
  // The process id keeps test processes running side by side on separate logs; the removal clears
  // a leftover from an earlier process with the same id.
  options.env["FAKE_SMI_LOG"] = testing::TempDir() + "/thermal-smi-" + std::to_string(getpid()) + ".log";
  std::remove(options.env["FAKE_SMI_LOG"].c_str());
  // No stop_when is set: the miner has to exit by itself, and a run that reaches the 60 s limit
  // fails at timed_out.
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 75);
  EXPECT_NE(r.err.find("THERMAL CUTOFF: GPU 70C >= 70C \u2014 stopping miner (exit 75).\n"), std::string::npos)
      << r.err;
  // Work had arrived before the cutoff, so the absence of shares is not due to a miner that never
  // got a job.
  EXPECT_NE(r.out.find("new work: height=5 "), std::string::npos);
  EXPECT_EQ(count_of(pool.server().requests(), "/pool/share"), 0u);  // stopped before the first wave
}

}  // namespace
}  // namespace miner::test
