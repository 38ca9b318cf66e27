#include "net/request_bodies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/work_document.h"
#include "support/test_batches.h"

namespace miner::test {
namespace {

const std::string kAddress = "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddd";

TEST(HeartbeatBodyTest, ExactTextForHashrateZero) {
  const std::string sig(128, 'c');
  EXPECT_EQ(heartbeat_body(kAddress, 0, sig, "gpu-worker"),
            R"({"address":")" + kAddress + R"(","hashrate":0,"sig":")" + sig + R"(","worker":"gpu-worker"})");
  EXPECT_EQ(heartbeat_body(kAddress, 18446744073709551615ull, "", "a\"b"),
            R"({"address":")" + kAddress + R"(","hashrate":18446744073709551615,"sig":"","worker":"a\"b"})");
}

TEST(SubmissionBodyTest, EveryObjectSortedBatchFirstWorkerLast) {
  const Batch batch = every_variant_batch();
  const std::string sig(128, 'e');
  const std::string body = submission_body(batch, kAddress, sig, "rig-1");

  EXPECT_EQ(body.rfind(R"({"batch":{"coinbase":)", 0), 0u) << body.substr(0, 40);
  EXPECT_EQ(body.substr(body.size() - 18), R"(,"worker":"rig-1"})");
  const std::size_t coinbase = body.find(R"("coinbase":)");
  const std::size_t extension = body.find(R"("extension":)");
  const std::size_t transactions = body.find(R"("transactions":)");
  EXPECT_LT(coinbase, extension);
  EXPECT_LT(extension, transactions);
  EXPECT_EQ(body.find(R"("miner_addr":)"), body.find(R"(},"miner_addr":)") + 2);  // right after the batch

  // A value tree with sorted objects is the oracle, at every level of the batch.
  const nlohmann::json tree = {{"worker", "rig-1"},
                               {"sig", sig},
                               {"miner_addr", kAddress},
                               {"batch", nlohmann::json::parse(node_submission_body(batch))}};
  EXPECT_EQ(body, tree.dump());
  EXPECT_EQ(nlohmann::json::parse(body)["batch"], nlohmann::json::parse(node_submission_body(batch)));
}

TEST(NodeSubmissionBodyTest, TheBatchAloneInDeclarationOrder) {
  const Batch batch = every_variant_batch();
  const std::string body = node_submission_body(batch);
  EXPECT_EQ(body.rfind(R"({"prev_corvane":)", 0), 0u);
  EXPECT_LT(body.find(R"("transactions":)"), body.find(R"("extension":)"));
  EXPECT_LT(body.find(R"("timestamp":)"), body.find(R"("prev_header_hash":)"));
  auto again = read_batch_text(body);
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  EXPECT_EQ(*again, batch);
}

}  // namespace
}  // namespace miner::test
