// The per-worker records and the lines that show them, against senders that make names up.
#include <gtest/gtest.h>

#include <string>

#include "devpool_fixture.h"

namespace miner::test {
namespace {

using namespace devpool;

// Sends shares, blocks and heartbeats under many worker names and reads the outcome from the
// recorded console. The replies show whether a request was taken; print_summary() then shows which
// senders have a line of their own and which fell into the unlisted count. This helper counts the
// lines by their prefix, which leaves out the unlisted one because it has no "worker=".
std::size_t summary_worker_lines(const RecordingConsole& console) {
  std::size_t n = 0;
  for (const auto& line : console.lines) n += line.text.starts_with("devpool: summary worker=");
  return n;
}

TEST_F(DevpoolTest, UnsignedSendersGetNoRecordsAndAreCountedTogether) {
  const Batch b = solved(*tip(), 1);
  const std::string wrong_sig = sign_pool_address(kOtherAddr, kSigner);
  // Each round makes two refusals under a new name, so 1500 rounds give the 3000 of the unlisted
  // line. The signed share after them still gets 200, as the refused copies did not use up its
  // nonce.
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "made-up-" + std::to_string(i);
    ASSERT_EQ(pool().share(submission_body(b, kAddr, wrong_sig, name)).status, 403);
    ASSERT_EQ(pool().block(submission_body(b, "not-an-address-" + std::to_string(i), wrong_sig, name)).status, 400);
  }
  ASSERT_EQ(pool().share(body(b)).status, 200);
  pool().print_summary();
  EXPECT_EQ(summary_worker_lines(console_), 1u);
  EXPECT_TRUE(printed("devpool: summary worker=rig1 addr=001122334455 shares=1 rejected=0 blocks=0"));
  EXPECT_TRUE(printed("devpool: summary unlisted shares=0 rejected=3000 blocks=0"));
}

TEST_F(DevpoolTest, RecordsStopAtTheLimitAndTheRestAreCountedTogether) {
  const std::string sig = sign_pool_address(kAddr, kSigner);
  for (std::size_t i = 0; i < kMaxWorkerRecords + 100; ++i)
    ASSERT_EQ(pool().heartbeat(heartbeat_body(kAddr, 5, sig, "w" + std::to_string(i))).status, 200);
  // A known worker's results still count on its line; a new one's go to the unlisted count.
  const Batch b = solved(*tip(), 1);
  ASSERT_EQ(pool().share(body(b, kAddr, "w0")).status, 200);
  ASSERT_EQ(pool().share(body(b, kAddr, "w0")).status, 409);
  ASSERT_EQ(pool().share(body(solved(*tip(), 2), kAddr, "late")).status, 200);
  // Nonce 1 was already taken from w0, and a repeat is a duplicate whichever worker sends it. With
  // the accepted nonce 2 of "late" this makes unlisted shares=1 rejected=1.
  ASSERT_EQ(pool().share(body(b, kAddr, "later")).status, 409);
  console_.lines.clear();
  ASSERT_EQ(pool().pool_work(kAddr, "latest", sig).status, 200);
  EXPECT_FALSE(printed("new worker"));

  pool().print_summary();
  EXPECT_EQ(summary_worker_lines(console_), kMaxWorkerRecords);
  EXPECT_TRUE(printed("devpool: summary worker=w0 addr=001122334455 shares=1 rejected=1 blocks=0"));
  // This text also begins worker=later and worker=latest, so it rules out a line for all three
  // names.
  EXPECT_FALSE(printed("worker=late"));
  EXPECT_TRUE(printed("devpool: summary unlisted shares=1 rejected=1 blocks=0"));
}

TEST_F(DevpoolTest, NamesAndAddressesFromTheNetworkArePrintedEscapedAndCut) {
  const Batch b = solved(*tip(), 1);
  const std::string long_name(600, 'n');
  ASSERT_EQ(pool().share(body(b, kAddr, "busy\nBLOCK FOUND: x")).status, 200);
  ASSERT_EQ(pool().share(body(solved(*tip(), 2), kAddr, long_name)).status, 200);
  // Nonce 1 again, hence the 409. The two bytes of the accented letter are printed as they are,
  // while the tab and 0x7f are escaped.
  ASSERT_EQ(pool().share(body(b, kAddr, "r\xc3\xa9seau\t\x7f")).status, 409);
  ASSERT_EQ(pool().share(submission_body(b, "\x1b[2J\r\nBLOCK", "", "rig1")).status, 400);
  pool().print_summary();

  EXPECT_TRUE(printed("share accepted height=1 nonce=1 worker=busy\\nBLOCK FOUND: x addr=001122334455"));
  EXPECT_TRUE(printed("share accepted height=1 nonce=2 worker=" + long_name.substr(0, 512) + "... (600 bytes) addr="));
  EXPECT_TRUE(printed("share rejected (duplicate) nonce=1 worker=r\xc3\xa9seau\\t\\x7f addr=001122334455"));
  EXPECT_TRUE(printed("share rejected (address) worker=rig1 addr=\\x1b[2J\\r\\nBLOCK"));
  EXPECT_TRUE(printed("devpool: summary worker=busy\\nBLOCK FOUND: x addr=001122334455 shares=1 rejected=0"));
  // The cast matters where char is signed: a byte such as 0xc3 would be negative and fail the
  // comparison with 0x20.
  for (const auto& line : console_.lines)
    for (const char c : line.text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << line.text;
}

}  // namespace
}  // namespace miner::test
