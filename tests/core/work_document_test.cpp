#include "core/work_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "fixture_util.h"

namespace miner {
namespace {

using testing::read_fixture;

TEST(WorkDocumentTest, EveryVariantFixtureRoundTripsInBothForms) {
  auto work = read_work_response(read_fixture("work/every-variant.json"));
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->height, 421u);
  EXPECT_EQ(work->target, "00000000FFFF0000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(work->share_target, "0fff" + std::string(60, 'f'));
  auto batch = read_batch(*work);
  ASSERT_TRUE(batch.ok()) << batch.error().one_line();

  const std::string expected = read_fixture("work/every-variant.batch.json");
  std::string declared;
  write_batch(declared, *batch);
  EXPECT_EQ(declared, nlohmann::ordered_json::parse(expected).dump());
  std::string sorted;
  write_batch_sorted(sorted, *batch);
  EXPECT_EQ(sorted, nlohmann::json::parse(expected).dump());

  // Both written forms read back to the same batch.
  for (const std::string* text : {&declared, &sorted}) {
    auto again = read_batch_text(*text);
    ASSERT_TRUE(again.ok()) << again.error().one_line();
    EXPECT_EQ(*again, *batch);
  }
}

}  // namespace
}  // namespace miner
