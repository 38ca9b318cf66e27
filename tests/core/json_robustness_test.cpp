// Bad input never crashes the readers and always ends in an error value; the readers' verdict on
// whether a text is JSON at all agrees with the full document parser.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "batch_text.h"
#include "core/json_write.h"
#include "core/work_document.h"
#include "random_edits.h"
#include "support/fixtures.h"

namespace miner::test {
namespace {

bool is_json(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded{text};
  return parser.parse(padded).error() == simdjson::SUCCESS;
}

// An integer beyond 64 bits, which nlohmann holds as a double.
bool holds_wide_integer(const nlohmann::json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0;
  }
  for (const auto& item : v) {
    if (item.is_structured() || item.is_number_float()) {
      if (holds_wide_integer(item)) return true;
    }
  }
  return false;
}

bool is_syntax_message(const Error& e) { return e.one_line().rfind("invalid JSON: ", 0) == 0; }

TEST(JsonRobustnessTest, EveryTruncationFails) {
  const std::string doc = compact_every_variant();
  const std::string batch = nlohmann::ordered_json::parse(doc)["batch"].dump();
  ASSERT_TRUE(read_work_response(doc).ok());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto work = read_work_response(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(work.ok()) << n;
    EXPECT_TRUE(is_syntax_message(work.error())) << n << ": " << work.error().one_line();
  }
  for (std::size_t n = 0; n < batch.size(); ++n) ASSERT_FALSE(read_batch_text(batch.substr(0, n)).ok()) << n;
}

// Random edits of a valid document: whatever the parser rejects, the text reader rejects as not
// JSON; whatever the text reader rejects as not JSON, the parser rejects; a batch that reads writes
// back to text that reads to the same batch.
TEST(JsonRobustnessTest, RandomEditsAgreeWithTheDocumentParser) {
  const std::string doc = compact_every_variant();
  constexpr std::string_view alphabet = "{}[],:\"\\0123456789-+.eEtrufalsn \x80\xff";
  std::mt19937 rng(20240601);
  int rejected = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = randomly_edited(doc, alphabet, rng);
    const bool json = is_json(text);
    auto work = read_work_response(text);
    if (!json) {
      ++rejected;
      if (work.ok()) {
        // The parser stops at 64-bit integers; the batch, kept as any JSON value, may hold wider
        // ones, which only its reader refuses.
        ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        EXPECT_TRUE(holds_wide_integer(nlohmann::json::parse(text).at("batch"))) << text;
        EXPECT_FALSE(read_batch(*work).ok()) << text;
      }
      continue;
    }
    if (!work.ok()) {
      EXPECT_FALSE(is_syntax_message(work.error())) << work.error().one_line() << "\n" << text;
      continue;
    }
    auto batch = read_batch(*work);
    if (!batch.ok()) continue;
    std::string written;
    write_batch(written, *batch);
    auto again = read_batch_text(written);
    ASSERT_TRUE(again.ok()) << again.error().one_line();
    EXPECT_EQ(*again, *batch);
  }
  EXPECT_GT(rejected, 1000);  // the edits do reach the syntax checks
}

TEST(JsonRobustnessTest, DeepNestingFails) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "{\"a\":";
    return text + "1" + std::string(100000, '}');
  }();
  const std::string empty_batch = batch_text("[]");
  const std::string work_bodies[] = {
      deep,
      "{\"height\":1,\"target\":\"ab\",\"batch\":" + deep + "}",
      "{\"height\":1,\"target\":\"ab\",\"x\":" + deep + ",\"batch\":" + empty_batch + "}",
      "{\"height\":1,\"target\":\"ab\",\"x\":" + deep_objects + ",\"batch\":" + empty_batch + "}",
      "{\"height\":1,\"target\":\"ab\",\"batch\":" + batch_text("[]", ",\"x\":" + deep) + "}",
      std::string(100000, '['),
  };
  for (const std::string& body : work_bodies) {
    auto work = read_work_response(body);
    EXPECT_FALSE(work.ok() && read_batch(*work).ok()) << body.substr(0, 120);
  }
  const std::string batches[] = {
      deep,
      batch_text(deep),
      batch_text("[" + deep + "]"),
      batch_text("[{\"Commit\":" + deep_objects + "}]"),
      batch_text("[]", ",\"x\":" + deep_objects),
      reveal_batch("[[{\"Script\":{\"bytecode\":" + deep + "}},1,$H]]", "[]", "[]"),
  };
  for (const std::string& text : batches) EXPECT_FALSE(read_batch_text(text).ok()) << text.substr(0, 120);
}

TEST(JsonRobustnessTest, NestingLimitIsTheDocumentParsers) {
  for (int n = 1020; n <= 1028; ++n) {
    const std::string body =
        "{\"height\":1,\"target\":\"ab\",\"x\":" + std::string(n, '[') + std::string(n, ']') + ",\"batch\":null}";
    EXPECT_EQ(read_work_response(body).ok(), is_json(body)) << n;
  }
}

TEST(JsonRobustnessTest, HugeAndOddNumbersFail) {
  const std::string numbers[] = {
      "18446744073709551616",
      "99999999999999999999999",
      std::string(10000, '9'),
      "1e400",
      "-1e400",
      "1.7976931348623157e309",
      "0x10",
      "+1",
      ".5",
      "1.",
      "1e",
      "--1",
      "NaN",
      "Infinity",
  };
  for (const std::string& n : numbers) {
    EXPECT_FALSE(read_work_response("{\"height\":" + n + ",\"target\":\"ab\",\"batch\":null}").ok()) << n;
    EXPECT_FALSE(read_batch_text(batch_text("[{\"Commit\":{\"commitment\":$H,\"spam_nonce\":" + n + "}}]")).ok()) << n;
    EXPECT_FALSE(read_batch_text(batch_text("[]", ",\"x\":" + n)).ok()) << n;
  }
}

TEST(JsonRobustnessTest, LateFailureKeepsNothing) {
  std::string transactions = "[";
  for (int i = 0; i < 500; ++i) transactions += "{\"Commit\":{\"commitment\":$H,\"spam_nonce\":1}},";
  transactions += "{\"Commit\":{\"commitment\":$H,\"spam_nonce\":-1}}]";
  auto work = read_work_response("{\"height\":1,\"target\":\"ab\",\"batch\":" + batch_text(transactions) + "}");
  ASSERT_TRUE(work.ok());
  auto batch = read_batch(*work);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().one_line(), "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace miner::test
