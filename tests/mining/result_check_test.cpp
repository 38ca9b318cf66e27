// --verify-results: the CPU recomputes each reported result after the sink has taken it; only a
// wrong hash is reported, and repeated wrong hashes within ten minutes raise a warning.
#include "mining/result_check.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/pow.h"
#include "fakes.h"

namespace miner::test {
namespace {

constexpr std::uint32_t kIters = 10;  // short chains: the checker takes the length it is given

struct Checked {
  FakeClock clock;
  RecordingConsole console;
  RecordingSink inner;
  std::atomic<int> invalid{0};  // what the API counts
  ResultChecker checker{3, kIters, console, clock, [this] { ++invalid; }};
  CheckedResultSink sink{inner, checker};
  MiningJob job;

  Checked() { job.mining_input = filled(7); }
  static Hash32 filled(std::uint8_t b) {
    Hash32 h;
    h.fill(b);
    return h;
  }
  Hash32 right(std::uint64_t nonce) const { return pow_hash(job.mining_input, nonce, kIters); }
  Hash32 wrong(std::uint64_t nonce) const {
    Hash32 h = right(nonce);
    h[31] ^= 1;
    return h;
  }
  std::vector<std::string> lines() {
    checker.wait_idle();
    return console.texts(Stream::Err);
  }
};

TEST(ResultCheck, PassesRightResultsSilentlyAndReportsAWrongOneWithBothHashes) {
  Checked c;
  EXPECT_TRUE(c.sink.submit_share(c.job, 5, c.right(5)).accepted());
  c.sink.submit_block(c.job, 6, c.right(6));
  EXPECT_TRUE(c.lines().empty());
  EXPECT_EQ(c.checker.mismatches(), 0u);

  c.sink.submit_share(c.job, 9, c.wrong(9));
  const std::vector<std::string> expected{"verify: gpu 3 nonce 9 hash mismatch (device " + encode_hex(c.wrong(9)) +
                                          ", cpu " + encode_hex(c.right(9)) + ")"};
  EXPECT_EQ(c.lines(), expected);
  EXPECT_EQ(c.checker.mismatches(), 1u);
  EXPECT_EQ(c.invalid.load(), 1);
  // The inner sink got every result first, unchanged.
  ASSERT_EQ(c.inner.shares.size(), 2u);
  EXPECT_EQ(c.inner.shares[1].hash, c.wrong(9));
  ASSERT_EQ(c.inner.blocks.size(), 1u);
}

TEST(ResultCheck, WarnsAtThreeMismatchesWithinTenMinutesOnly) {
  Checked c;
  c.sink.submit_share(c.job, 1, c.wrong(1));
  (void)c.lines();
  c.clock.advance(std::chrono::minutes(6));
  c.sink.submit_share(c.job, 2, c.wrong(2));
  (void)c.lines();
  c.clock.advance(std::chrono::minutes(6));  // the first is now 12 minutes old
  c.sink.submit_block(c.job, 3, c.wrong(3));
  EXPECT_EQ(c.lines().size(), 3u);

  c.clock.advance(std::chrono::minutes(1));
  c.sink.submit_share(c.job, 4, c.wrong(4));  // 2, 3 and 4 within 7 minutes
  const auto lines = c.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4],
            "verify: gpu 3 3 mismatches within 10 minutes: the card's clocks or the build's architecture are suspect");
  EXPECT_EQ(c.checker.mismatches(), 4u);
}

}  // namespace
}  // namespace miner::test
