// The built miner when the pool has forgotten the work it mines (a restart, a template changed at
// the same height): after three shares refused in a row it says so once and fetches fresh work,
// in both modes, and the shares of the fresh work are accepted again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "support/run_binary.h"
#include "support/test_batches.h"
#include "support/test_pool.h"

namespace miner::test {
namespace {

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The mining inputs of the "new work:" lines, in order.
std::vector<std::string> mining_inputs(const std::string& out) {
  static const std::regex kLine("new work: height=5 [^\n]* mining_input=([0-9a-f]+)\n");
  std::vector<std::string> inputs;
  for (std::sregex_iterator it(out.begin(), out.end(), kLine), end; it != end; ++it) inputs.push_back((*it)[1]);
  return inputs;
}

class RefusedWorkTest : public ::testing::TestWithParam<bool> {};

TEST_P(RefusedWorkTest, ThreeRefusalsInARowFetchFreshWorkWhoseSharesAreAccepted) {
  const bool responsive = GetParam();
  TestPool pool(Hash32{}, filled(0xff));  // every nonce a share, none a block
  // The pool "restarts" with a new template at the same height: the shares of the old one are
  // refused, three of them before the miner can notice. The template changes once the first
  // refusal is out, two waves before the third, so the fetch the third refusal brings about
  // cannot come before it (a hook after the third answer could lose that race).
  Answer first = Answer::reply(409, "unknown work");
  first.then = [&pool] { pool.set_batch(5, template_batch(6)); };
  pool.queue("/pool/share", {first, Answer::reply(409, "unknown work"), Answer::reply(409, "unknown work")});
  RunOptions o;
  o.args = {"--pool-url", pool.base_url(), "--address", kAddr, "--worker", "e2e", "--wave", "2", "--poll-secs", "30"};
  if (responsive) o.args.push_back("--responsive");
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.timeout = std::chrono::seconds(90);  // a bound for a run that hangs, far beyond what a slow machine needs
  // Stops once two shares of the fresh work have reached the pool.
  o.stop_when = [&](const std::string& out, const std::string&) {
    if (mining_inputs(out).size() < 2) return false;
    return pool.server().requests_to("/pool/share").size() >= 5;
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, o);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  static const std::regex kRefused(
      "shares refused: ([0-9]+) in a row \\(last status 409 Conflict\\); fetching fresh work\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, kRefused)) << r.err;
  EXPECT_GE(std::stoi(m[1]), 3);  // with --responsive shares sent meanwhile may be refused too
  EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), kRefused), std::sregex_iterator()), 1)
      << r.err;
  const std::vector<std::string> inputs = mining_inputs(r.out);
  ASSERT_GE(inputs.size(), 2u) << r.out;
  EXPECT_NE(inputs[0], inputs[1]) << "the fresh work is the new template";
  EXPECT_EQ(r.out.find("tip moved"), std::string::npos) << r.out;  // the height never moved
}

INSTANTIATE_TEST_SUITE_P(BothModes, RefusedWorkTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Responsive" : "Default");
});

}  // namespace
}  // namespace miner::test
