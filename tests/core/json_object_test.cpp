/*
 * Checks the text of JSON numbers, and of objects nested in one another, under both policies for
 * infinities and NaN. The writers add to a string the caller owns, and an inner object is closed
 * before its parent takes the next member.
 */
#include "core/json_object.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace miner {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(JsonObjectTest, NonFiniteNumbersFollowTheCallersPolicy) {
  struct Case {
    double value;
    const char* as_null;
    const char* as_zero;
  };
  // Finite values read the same under both policies; only infinities and NaN differ.
  const Case cases[] = {
      {kInf, "null", "0"}, {-kInf, "null", "0"},          {kNaN, "null", "0"},         {0.0, "0", "0"},
      {0.1, "0.1", "0.1"}, {1.7e9, "1.7e+09", "1.7e+09"}, {1e300, "1e+300", "1e+300"}, {-2.5, "-2.5", "-2.5"},
  };
  for (const Case& c : cases) {
    std::string null_text, zero_text;
    append_json_number(null_text, c.value, NonFinite::Null);
    append_json_number(zero_text, c.value, NonFinite::Zero);
    EXPECT_EQ(null_text, c.as_null) << c.value;
    EXPECT_EQ(zero_text, c.as_zero) << c.value;
  }
}

TEST(JsonObjectTest, NestedObjectsTakeTheOuterPolicyAndEveryMemberIsSeparated) {
  for (const NonFinite policy : {NonFinite::Null, NonFinite::Zero}) {
    std::string out;
    JsonObject top(out, policy);
    top.number("rate", kNaN);
    JsonObject inner = top.object("inner");
    inner.number("rate", kInf);
    // The largest 64-bit value, which a double would round to 18446744073709551616.
    inner.u64("n", 18446744073709551615u);
    inner.close();
    top.object("empty").close();
    // `key` writes the separator and the name, then hands back the text so that the caller can
    // append a finished JSON value.
    top.key("list") += "[1,2]";
    top.text("name", "a\"b");
    top.boolean("on", false);
    top.null("none");
    top.close();
    const std::string n = policy == NonFinite::Null ? "null" : "0";
    EXPECT_EQ(out, R"({"rate":)" + n + R"(,"inner":{"rate":)" + n +
                       R"(,"n":18446744073709551615},"empty":{},"list":[1,2],"name":"a\"b","on":false,"none":null})");
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

}  // namespace
}  // namespace miner
