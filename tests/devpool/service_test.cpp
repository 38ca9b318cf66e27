// Work documents, long-polls, the tip timer, heartbeats and the per-worker summary.
#include <gtest/gtest.h>

#include <thread>

#include "core/hex.h"
#include "core/work_document.h"
#include "devpool_fixture.h"

namespace miner::test {
namespace {

using namespace devpool;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls the pool's methods directly, without HTTP, and checks the replies, the tip and the printed
// lines. A reply carries either a pointer to a work document or a short body text. Timers run only
// when a test advances clock_ by hand and then calls tick(). Held long-polls wait in real time
// instead, so those tests measure with steady_clock and use a second thread to move the tip or
// stop the pool. Tests that need other settings build their pool with make_pool before using it.
TEST_F(DevpoolTest, PoolWorkNeedsTheSignatureOfTheNamedAddress) {
  const std::string sig = sign_pool_address(kAddr, kSigner);
  const Reply ok = pool().pool_work(kAddr, "rig1", sig);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  ASSERT_NE(ok.document, nullptr);
  EXPECT_EQ(ok.document.get(), &tip()->pool_work);  // the tip's own document, not a copy
  auto work = read_work_response(*ok.document);
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->height, 1u);
  EXPECT_EQ(work->target, encode_hex(target_for_bits(1)));
  EXPECT_EQ(work->share_target, encode_hex(target_for_bits(0)));
  auto batch = read_batch(*work);
  ASSERT_TRUE(batch.ok()) << batch.error().one_line();
  EXPECT_EQ(*batch, tip()->batch);
  EXPECT_TRUE(printed("new worker=rig1 addr=001122334455"));

  // An empty optional stands for a parameter that is absent, which differs from one that is
  // present but empty.
  struct Case {
    std::optional<std::string> address, worker, sig;
    int status;
    const char* reason;
  };
  // Absent parameters give 400 malformed and a badly formed address 400 address, even beside a
  // genuine signature. A signature that is empty, cut short or made for another address gives 403.
  const Case cases[] = {
      {kAddr, "rig1", sign_pool_address(kOtherAddr, kSigner), 403, "signature"},
      {kAddr, "rig1", "", 403, "signature"},
      {kAddr, "rig1", sig.substr(0, 126), 403, "signature"},
      {kAddr + "00", "rig1", sig, 400, "address"},
      {std::nullopt, "rig1", sig, 400, "malformed"},
      {kAddr, "rig1", std::nullopt, 400, "malformed"},
  };
  for (const Case& c : cases) {
    const Reply r = pool().pool_work(c.address, c.worker, c.sig);
    EXPECT_EQ(r.status, c.status) << c.address.value_or("-") << " " << c.sig.value_or("-");
    EXPECT_EQ(r.body, c.reason);
  }
}

TEST_F(DevpoolTest, NodeWorkHasNoShareTarget) {
  const Reply r = pool().node_work();
  ASSERT_NE(r.document, nullptr);
  EXPECT_EQ(r.document.get(), &tip()->node_work);
  auto work = read_work_response(*r.document);
  ASSERT_TRUE(work.ok());
  // The field is absent, not equal to the block target; a reader has to choose its own share
  // target.
  EXPECT_FALSE(work->share_target.has_value());
  EXPECT_EQ(*read_batch(*work), tip()->batch);
}

TEST_F(DevpoolTest, LongPollAnswersAtOnceOffTheTipAndHoldsAtIt) {
  EXPECT_EQ(pool().long_poll("0").body, "{\"height\":1}");  // the miner's first long-poll
  EXPECT_EQ(pool().long_poll("9").body, "{\"height\":1}");  // a miner from an earlier run
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool().long_poll("1").body, "{\"height\":1}");  // held for the whole hold time
  // clock_ is never advanced here, so the hold must have ended by real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));

  // The last value is 2^64, one more than a 64-bit height can hold; it must be refused, not
  // wrapped to 0, which would be answered like a first poll.
  for (const char* bad : {"", "-1", "1.0", "0x1", "abc", "18446744073709551616"}) {
    const Reply r = pool().long_poll(std::string(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "malformed");
  }
  EXPECT_EQ(pool().long_poll(std::nullopt).status, 400);
}

TEST_F(DevpoolTest, ANewTipWakesAHeldLongPoll) {
  DevpoolConfig config = test_config(1, 0);
  // With a 30 s hold, an answer in under 10 s can only come from the new tip, not from the hold
  // running out.
  config.longpoll_hold = seconds(30);
  make_pool(config);
  const auto start = std::chrono::steady_clock::now();
  std::thread mover([&] {
    std::this_thread::sleep_for(milliseconds(100));
    pool().chain().advance(0);
  });
  const Reply r = pool().long_poll("1");
  mover.join();
  EXPECT_EQ(r.body, "{\"height\":2}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST_F(DevpoolTest, StopReleasesHeldLongPolls) {
  DevpoolConfig config = test_config(1, 0);
  config.longpoll_hold = seconds(30);
  make_pool(config);
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    pool().stop();
  });
  // A poll released by the stop gets an ordinary answer with the unchanged height, not an error.
  EXPECT_EQ(pool().long_poll("1").body, "{\"height\":1}");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

// Periods and holds from the largest option values saturate: no timer fires, nothing wraps.
TEST_F(DevpoolTest, HugePeriodsAndHoldsNeverWrap) {
  // The pool is then built at a later clock reading, so a plain sum of start time and saturated
  // period would overflow.
  clock_.advance(seconds(5));
  DevpoolConfig config = test_config(1, 0);
  config.block_period = saturating_seconds(UINT64_MAX);
  config.summary_period = saturating_seconds(UINT64_MAX);
  config.longpoll_hold = std::chrono::duration_cast<milliseconds>(saturating_seconds(UINT64_MAX));
  make_pool(config);
  clock_.advance(std::chrono::hours(24 * 365));
  // A wrapped deadline would lie in the past, and this tick would move the tip or print a summary.
  pool().tick();
  EXPECT_EQ(tip()->height, 1u);
  EXPECT_FALSE(printed("summary"));

  // The hold is practically endless, so only the stop lets the poll below return.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    pool().stop();
  });
  EXPECT_EQ(pool().long_poll("1").body, "{\"height\":1}");
  stopper.join();
}

TEST_F(DevpoolTest, TheTipMovesEveryBlockPeriodWhateverBlocksComeBetween) {
  // The wall clock is set apart from the clock that drives the timer. The new tip's timestamp is
  // this value in whole seconds, 1,800,000,000, though clock_ has moved on by 52 s.
  clock_.set_wall_nanos(1'800'000'000'000'000'000);
  // One second short of the 52 s block period.
  clock_.advance(seconds(51));
  pool().tick();
  EXPECT_EQ(tip()->height, 1u);
  clock_.advance(seconds(1));
  pool().tick();
  EXPECT_EQ(tip()->height, 2u);
  EXPECT_TRUE(printed("new tip height=2 (timer)"));
  EXPECT_EQ(tip()->batch.timestamp, 1'800'000'000u);

  clock_.advance(seconds(40));
  // A block found 40 s into the period moves the tip but does not restart the timer: the next
  // timed tip is still due at 40 + 11 + 1 = 52 s, not at 92 s.
  ASSERT_EQ(pool().block(body(solved(*tip(), block_nonce(*tip())))).status, 200);
  ASSERT_EQ(tip()->height, 3u);
  clock_.advance(seconds(11));  // 51 s after the timed tip
  pool().tick();
  EXPECT_EQ(tip()->height, 3u);
  clock_.advance(seconds(1));
  pool().tick();
  EXPECT_EQ(tip()->height, 4u);

  // After a stall of several periods, one tip and the cadence from then on.
  clock_.advance(seconds(5 * 52));
  // Five periods have passed, yet the first tick adds one tip and the second none; the missed ones
  // are not made up.
  pool().tick();
  pool().tick();
  EXPECT_EQ(tip()->height, 5u);
  clock_.advance(seconds(52));
  pool().tick();
  EXPECT_EQ(tip()->height, 6u);
}

// Zero switches the timer off; read as a period that is always over, it would move the tip at this
// tick.
TEST_F(DevpoolTest, ZeroBlockPeriodMovesTheTipOnlyAfterBlocks) {
  DevpoolConfig config = test_config(1, 0);
  config.block_period = Clock::Duration::zero();
  make_pool(config);
  clock_.advance(std::chrono::hours(10));
  pool().tick();
  EXPECT_EQ(tip()->height, 1u);
}

TEST_F(DevpoolTest, SummaryShowsCountsTheImpliedHashrateAndTheLastHeartbeat) {
  DevpoolConfig config = test_config(1, 0);
  config.share_bits = 3;  // counted as 8 nonces per accepted result; the target itself takes every nonce
  make_pool(config);
  ASSERT_EQ(pool().pool_work(kAddr, "rig1", sign_pool_address(kAddr, kSigner)).status, 200);
  ASSERT_EQ(pool().share(body(solved(*tip(), 1))).status, 200);
  ASSERT_EQ(pool().share(body(solved(*tip(), 2))).status, 200);
  // The repeated nonce is the one result counted as rejected, and it adds nothing to the hashrate.
  ASSERT_EQ(pool().share(body(solved(*tip(), 2))).status, 409);
  ASSERT_EQ(pool().block(body(solved(*tip(), block_nonce(*tip())))).status, 200);
  // The reported rate is printed as the heartbeat gave it, apart from the rate worked out from
  // results.
  ASSERT_EQ(pool().heartbeat(heartbeat_body(kAddr, 7, sign_pool_address(kAddr, kSigner), "rig1")).status, 200);
  // A fee job's results: the same worker for another address, its own line.
  ASSERT_EQ(pool().share(body(solved(*tip(), 1), kOtherAddr)).status, 200);

  // The summary period is 10 s, so nothing may be printed at 9 s.
  clock_.advance(seconds(9));
  pool().tick();
  EXPECT_FALSE(printed("summary"));
  clock_.advance(seconds(1));
  pool().tick();
  // rig1: 2 shares and 1 block, 8 nonces each, over 10 s.
  EXPECT_TRUE(
      printed("devpool: summary worker=rig1 addr=001122334455 shares=2 rejected=1 blocks=1 "
              "share_hashrate=2.4 H/s reported=7 H/s"));
  // One share of 8 nonces over 10 s gives 0.8 H/s. The heartbeat named the other address, so this
  // line has a dash for the reported rate.
  EXPECT_TRUE(
      printed("devpool: summary worker=rig1 addr=ffeeddccbbaa shares=1 rejected=0 blocks=0 "
              "share_hashrate=0.8 H/s reported=- H/s"));
}

TEST_F(DevpoolTest, HeartbeatsNeedTheirSignature) {
  const std::string sig = sign_pool_address(kAddr, kSigner);
  EXPECT_EQ(pool().heartbeat(heartbeat_body(kAddr, 5, sig, "rig1")).status, 200);
  // The signature is genuine but covers kAddr, so it does not vouch for another address.
  EXPECT_EQ(pool().heartbeat(heartbeat_body(kOtherAddr, 5, sig, "rig1")).body, "signature");
  // Address and signature are good here, which leaves the negative hashrate as the cause of the
  // 400.
  EXPECT_EQ(
      pool()
          .heartbeat("{\"address\":\"" + kAddr + "\",\"hashrate\":-1,\"sig\":\"" + sig + "\",\"worker\":\"rig1\"}")
          .status,
      400);
}

TEST_F(DevpoolTest, WorkerNamesArePrintedAsOneSafeLine) {
  // The share is still accepted; only the printing changes. The newline and the escape byte come
  // out as the visible text \n and \x1b, so a name cannot begin a new log line or send the
  // terminal a command.
  ASSERT_EQ(pool().share(body(solved(*tip(), 1), kAddr, "rig\n1\x1b[2J")).status, 200);
  EXPECT_TRUE(printed("worker=rig\\n1\\x1b[2J addr="));
}

}  // namespace
}  // namespace miner::test
