// Shares and blocks as the miner sends them: each way a result can be wrong is turned down with
// its own status and word, and the results that hold are accepted and counted.
#include <gtest/gtest.h>

#include <functional>

#include "core/batch_hash.h"
#include "devpool_fixture.h"

namespace miner::test {
namespace {

using namespace devpool;

// Calls the pool's share, block, heartbeat and node_block directly and checks the reply, the
// console lines and the tip. A submission starts with solved(), which gives a batch for a tip and
// a nonce, and body() turns it into the text that is sent; faulty ones are altered between or
// after these steps. A batch belongs to the tip it was solved on, so the order of building,
// sending and moving the tip decides which answer is due.
TEST_F(DevpoolTest, TurnsDownEachFaultyShareWithItsReason) {
  struct Case {
    const char* name;
    std::function<std::string()> body;  // runs in this test's pool
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong nonce",
       [&] {
         Batch b = solved(*tip(), 5);
         b.extension.nonce = 6;  // the hash belongs to nonce 5
         return body(b);
       },
       422, "hash"},
      {"bad signature",
       [&] {
         std::string sig = sign_pool_address(kAddr, kSigner);
         // Makes sure the digit really changes: '0' becomes '1', and any other, such as 'a',
         // becomes '0'. Writing a fixed '0' would leave the signature valid whenever that digit
         // was '0' already.
         sig[10] = sig[10] == '0' ? '1' : '0';
         return submission_body(solved(*tip(), 5), kAddr, sig, "rig1");
       },
       403, "signature"},
      {"signature of another address",
       [&] { return submission_body(solved(*tip(), 5), kAddr, sign_pool_address(kOtherAddr, kSigner), "rig1"); }, 403,
       "signature"},
      {"empty signature", [&] { return submission_body(solved(*tip(), 5), kAddr, "", "rig1"); }, 403, "signature"},
      {"address with a checksum", [&] { return submission_body(solved(*tip(), 5), kAddr + "00000000", "", "rig1"); },
       400, "address"},
      {"changed coinbase value",
       [&] {
         Batch b = solved(*tip(), 5);
         b.coinbase[0].value += 1;
         return body(b);
       },
       422, "batch"},
      {"witness item changed (not hashed, still not the template)",
       [&] {
         Batch b = solved(*tip(), 5);
         std::get<Reveal>(b.transactions[2]).witnesses[0].stack[0].push_back(1);
         return body(b);
       },
       422, "batch"},
      {"hash above the share target",
       [&] {
         Batch b = solved(*tip(), 5);
         // All 0xFF is the largest value a hash can have. It is not the hash of nonce 5 either, so
         // the answer "target" shows that the limit is tested before the hash is compared with the
         // batch.
         b.extension.final_hash.fill(0xFF);
         return body(b);
       },
       422, "target"},
  };
  for (const Case& c : cases) {
    // Several cases share a reason, so a line left from an earlier case would satisfy the check on
    // printed().
    console_.lines.clear();
    const Reply reply = pool().share(c.body());
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reason) << c.name;
    EXPECT_TRUE(printed(std::string("share rejected (") + c.reason + ")")) << c.name;
  }
  EXPECT_EQ(tip()->height, 1u);
}

TEST_F(DevpoolTest, AShareOnTheTemplateOfAnEarlierTipIsStale) {
  const auto first = tip();
  // Written out while height 1 is still the tip; the clock and tick() then move the tip without
  // any block.
  const std::string old = body(solved(*first, 3));
  clock_.advance(config_.block_period);
  pool().tick();
  ASSERT_EQ(tip()->height, 2u);

  const Reply reply = pool().share(old);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "stale");
  // The same nonce on the new tip's template is a fresh share.
  EXPECT_EQ(pool().share(body(solved(*tip(), 3))).status, 200);
}

TEST_F(DevpoolTest, AcceptsAShareOnceAndCountsIt) {
  const std::string share = body(solved(*tip(), 7));
  const Reply first = pool().share(share);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "accepted");
  EXPECT_TRUE(printed("share accepted height=1 nonce=7 worker=rig1 addr=001122334455"));

  const Reply again = pool().share(share);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "duplicate");
  EXPECT_EQ(tip()->height, 1u);  // shares never move the tip
}

TEST_F(DevpoolTest, AnAcceptedBlockMovesTheTipAndWakesLongPolls) {
  const auto first = tip();
  const std::uint64_t nonce = block_nonce(*first);
  const Reply reply = pool().block(body(solved(*first, nonce)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "accepted");
  EXPECT_TRUE(printed("BLOCK accepted height=1 nonce=" + std::to_string(nonce)));
  EXPECT_TRUE(printed("new tip height=2 (block)"));

  const auto second = tip();
  ASSERT_EQ(second->height, 2u);
  EXPECT_EQ(second->batch.prev_corvane, batch_chaining_value(first->batch));
  EXPECT_EQ(pool().long_poll("1").body, "{\"height\":2}");

  // The same block again is now stale; a nonce above the block target is no block.
  EXPECT_EQ(pool().block(body(solved(*first, nonce))).body, "stale");
  // Solved on the new tip so that staleness cannot be the reason; the argument false asks for a
  // nonce whose hash misses the block target.
  const Reply miss = pool().block(body(solved(*second, block_nonce(*second, false))));
  EXPECT_EQ(miss.status, 422);
  EXPECT_EQ(miss.body, "target");
}

TEST_F(DevpoolTest, TheNodeTakesASolvedBatchDocumentWithoutSignature) {
  const auto first = tip();
  const std::uint64_t miss = block_nonce(*first, false);
  // The miss has to go first: it leaves height 1 in place, and the accepted block then replaces
  // the tip both were solved on.
  EXPECT_EQ(pool().node_block(node_submission_body(solved(*first, miss))).body, "target");
  const Reply reply = pool().node_block(node_submission_body(solved(*first, block_nonce(*first))));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(tip()->height, 2u);
}

TEST_F(DevpoolTest, MalformedBodiesGet400AndNothingElseHappens) {
  const std::string good = body(solved(*tip(), 1));
  // Takes the text between the first colon and the miner_addr key, which relies on batch being the
  // first key and miner_addr the next. The tail keeps the rest, from that comma to the closing
  // brace, so the two can be joined again around a changed batch.
  const std::string batch_text = good.substr(good.find(":") + 1, good.find(",\"miner_addr\"") - good.find(":") - 1);
  const std::string tail = good.substr(good.find(",\"miner_addr\""));
  const std::string sig = sign_pool_address(kAddr, kSigner);
  const std::string bodies[] = {
      "",
      "{",
      "[]",
      "null",
      "not json",
      good + "x",
      good.substr(0, good.size() - 1),
      "{\"batch\":" + batch_text + ",\"miner_addr\":\"" + kAddr + "\",\"worker\":\"rig1\"}",  // no sig
      "{\"batch\":" + batch_text + ",\"miner_addr\":\"" + kAddr + "\",\"sig\":7,\"worker\":\"rig1\"}",
      "{\"batch\":" + batch_text + tail.substr(0, tail.size() - 1) + ",\"worker\":\"again\"}",  // worker twice
      "{\"batch\":1" + tail,
      "{\"batch\":null" + tail,
      "{\"batch\":{\"prev_corvane\":[]}" + tail,
      "{\"batch\":" + batch_text.substr(0, batch_text.size() - 1) + ",\"target\":[1]}" + tail,  // target twice
  };
  for (const std::string& b : bodies) {
    using Endpoint = Reply (Devpool::*)(std::string_view);
    // Each of the 14 bodies goes to all four calls, 56 in total; their common signature lets one
    // member pointer type select them.
    for (Endpoint endpoint : {&Devpool::share, &Devpool::block, &Devpool::heartbeat, &Devpool::node_block}) {
      const Reply reply = (pool().*endpoint)(b);
      EXPECT_EQ(reply.status, 400) << b.substr(0, 120);
      EXPECT_EQ(reply.body, "malformed") << b.substr(0, 120);
    }
  }
  EXPECT_EQ(tip()->height, 1u);
  // One malformed body was this same share with an "x" added, so a 200 here also shows that it was
  // not recorded; otherwise this would be a duplicate.
  EXPECT_EQ(pool().share(good).status, 200);  // and the pool still works
}

}  // namespace
}  // namespace miner::test
