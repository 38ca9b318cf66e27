/*
 * Shows how an Error gathers context and is rendered on one line or several, and how Result
 * carries either a value or an Error. Each context() call puts a new outer message in front, and
 * the earlier ones become its causes.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace miner::test {
namespace {

TEST(ErrorTest, ContextBuildsChainOutermostFirst) {
  const Error e = Error("connection refused").context("GET http://x/pool/work failed").context("poll");
  EXPECT_EQ(e.message(), "poll");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"GET http://x/pool/work failed", "connection refused"}));
  EXPECT_EQ(e.one_line(), "poll: GET http://x/pool/work failed: connection refused");
}

TEST(ErrorTest, MultiLineRendering) {
  EXPECT_EQ(Error("alone").multi_line(), "alone");
  EXPECT_EQ(Error("b").context("a").multi_line(), "a\n\nCaused by:\n    b");
  // A single cause is printed bare; from two on they are numbered from 0, outermost first.
  EXPECT_EQ(Error("c").context("b").context("a").multi_line(), "a\n\nCaused by:\n    0: b\n    1: c");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace miner::test
