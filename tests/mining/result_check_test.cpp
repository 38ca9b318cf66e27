// --verify-results: the CPU recomputes each result the run's events report; only a wrong hash is
// reported (and counted in the figures), and repeated wrong hashes within ten minutes raise a
// warning.
#include "mining/result_check.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/pow.h"
#include "mining/run_recorder.h"
#include "support/fixtures.h"

namespace miner::test {
namespace {

constexpr std::uint32_t kIters = 10;  // short chains: the checker takes the length it is given

struct Checked {
  FakeClock clock;
  RecordingConsole console;
  std::atomic<std::uint64_t> hashrate{0};
  MinerStats stats{{3, "rig", "default", 100, 0}, clock, hashrate};
  ResultChecker checker{3, kIters, console, clock, [this] { stats.result_invalid(); }};
  WaveWatch waves;
  PoolReachability reachability{console, clock, false};
  RunRecorder events{stats, waves, reachability, &checker};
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
  void found(std::uint64_t nonce, const Hash32& hash) { events.result_found(job, nonce, hash, ResultKind::Share); }
  std::vector<std::string> lines() {
    checker.wait_idle();
    return console.texts(Stream::Err);
  }
};

TEST(ResultCheck, PassesRightResultsSilentlyAndReportsAWrongOneWithBothHashes) {
  Checked c;
  c.found(5, c.right(5));
  c.found(6, c.right(6));
  EXPECT_TRUE(c.lines().empty());
  EXPECT_EQ(c.checker.mismatches(), 0u);

  c.found(9, c.wrong(9));
  const std::vector<std::string> expected{"verify: gpu 3 nonce 9 hash mismatch (device " + encode_hex(c.wrong(9)) +
                                          ", cpu " + encode_hex(c.right(9)) + ")"};
  EXPECT_EQ(c.lines(), expected);
  EXPECT_EQ(c.checker.mismatches(), 1u);
  EXPECT_EQ(c.stats.snapshot().results_invalid, 1u);
}

TEST(ResultCheck, WarnsAtThreeMismatchesWithinTenMinutesOnly) {
  Checked c;
  c.found(1, c.wrong(1));
  (void)c.lines();
  c.clock.advance(std::chrono::minutes(6));
  c.found(2, c.wrong(2));
  (void)c.lines();
  c.clock.advance(std::chrono::minutes(6));  // the first is now 12 minutes old
  c.found(3, c.wrong(3));
  EXPECT_EQ(c.lines().size(), 3u);

  c.clock.advance(std::chrono::minutes(1));
  c.found(4, c.wrong(4));  // 2, 3 and 4 within 7 minutes
  const auto lines = c.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4],
            "verify: gpu 3 3 mismatches within 10 minutes: the card's clocks or the build's architecture are suspect");
  EXPECT_EQ(c.checker.mismatches(), 4u);
}

}  // namespace
}  // namespace miner::test
