/*
 * Checks the statistics that turn a count of shares into a hashrate with a 90% interval. A target
 * gives the work per share, that work over the time gives the rate, and chi-square quantiles give
 * the bounds. The quantiles are checked first against published values, then the interval built on
 * them.
 */
#include "mining/pool_side_rate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace miner::test {
namespace {

// Quantiles as printed in standard chi-square tables (five significant figures).
TEST(ChiSquareQuantileTest, MatchesPublishedTable) {
  struct Row {
    double p, dof, value;
  };
  const Row rows[] = {
      {0.05, 1, 0.0039321}, {0.95, 1, 3.84146},   {0.05, 2, 0.102587},  {0.95, 2, 5.99146},  {0.05, 4, 0.710723},
      {0.95, 4, 9.48773},   {0.05, 10, 3.94030},  {0.95, 10, 18.3070},  {0.05, 20, 10.8508}, {0.95, 20, 31.4104},
      {0.95, 22, 33.9244},  {0.05, 100, 77.9295}, {0.95, 100, 124.342}, {0.5, 2, 1.386294},  {0.05, 200, 168.279},
  };
  // The tolerance is relative because the values run from 0.0039 to 168; rounding in the table
  // alone can shift the smallest by about 1.3e-5 of itself.
  for (const Row& row : rows)
    EXPECT_NEAR(chi_square_quantile(row.p, row.dof), row.value, row.value * 2e-5) << row.p << " " << row.dof;
}

TEST(ChiSquareQuantileTest, DegenerateArgumentsAndLargeCounts) {
  EXPECT_EQ(chi_square_quantile(0.05, 0), 0.0);  // no share: the lower bound is 0
  EXPECT_EQ(chi_square_quantile(0.0, 10), 0.0);
  EXPECT_TRUE(std::isinf(chi_square_quantile(1.0, 10)));
  // A million shares: the quantile is about dof + z sqrt(2 dof), z = -1.645, and P gives p back.
  const double dof = 2e6;
  const double q = chi_square_quantile(0.05, dof);
  EXPECT_NEAR(q, dof - 1.6449 * std::sqrt(2 * dof), 5.0);
  // The chi-square distribution function at q is P(dof/2, q/2), hence both halvings.
  EXPECT_NEAR(regularized_gamma_p(dof / 2, q / 2), 0.05, 1e-6);
}

Hash32 power_of_two_target(int exponent) {  // 2^exponent as a big-endian 256-bit number
  Hash32 target{};
  // Byte 0 is the most significant. Exponent 250 gives index 31 - 31 = 0 and bit 2, so the first
  // byte is 0x04. The exponent must stay within 0 to 255.
  target[31 - exponent / 8] = static_cast<std::uint8_t>(1u << (exponent % 8));
  return target;
}

TEST(PoolSideRateTest, WorkPerShareIsTwoToThe256OverTheTarget) {
  EXPECT_DOUBLE_EQ(work_per_share(power_of_two_target(240)), 65536.0);
  EXPECT_DOUBLE_EQ(work_per_share(power_of_two_target(255)), 2.0);
  Hash32 all_ones;
  all_ones.fill(0xff);
  EXPECT_NEAR(work_per_share(all_ones), 1.0, 1e-12);
  EXPECT_EQ(work_per_share(Hash32{}), 0.0);
}

// The exact Poisson 90 % limits on the count (0: 0-2.996, 1: 0.0513-4.744, 10: 5.425-16.962,
// 100: 84.14-118.08) scaled by 2^256/target over the time.
TEST(PoolSideRateTest, EstimateAndIntervalAgainstTable) {
  struct Row {
    std::uint64_t shares;
    int target_exponent;
    double seconds;
    double rate, lower, upper;
  };
  // For 10 shares the limits are half the quantiles at 20 and 22 degrees of freedom: 10.8508 / 2 =
  // 5.4254 and 33.9244 / 2 = 16.9622. One share at 2^240 over 100 s is 65536 / 100 = 655.36.
  const Row rows[] = {
      {0, 240, 100, 0, 0, 2.99573 * 655.36},
      {1, 240, 100, 655.36, 0.051293 * 655.36, 4.74386 * 655.36},
      {10, 240, 100, 6553.6, 5.42540 * 655.36, 16.9622 * 655.36},
      {10, 250, 2, 320, 5.42540 * 32, 16.9622 * 32},
      {100, 230, 3600, 100 * std::ldexp(1.0, 26) / 3600, 84.1393 * std::ldexp(1.0, 26) / 3600,
       118.080 * std::ldexp(1.0, 26) / 3600},
  };
  for (const Row& row : rows) {
    const double per_share = work_per_share(power_of_two_target(row.target_exponent));
    // With no shares the accepted work is 0, so the upper bound can take its scale only from the
    // last argument.
    const PoolSideRate r = pool_side_rate(row.shares, per_share * row.shares, row.seconds, per_share);
    EXPECT_NEAR(r.rate, row.rate, row.rate * 1e-9) << row.shares;
    // The added 1e-9 gives the zero-share row, whose lower bound is 0, some tolerance.
    EXPECT_NEAR(r.lower, row.lower, row.lower * 5e-5 + 1e-9) << row.shares;
    EXPECT_NEAR(r.upper, row.upper, row.upper * 5e-5) << row.shares;
  }
  // Zero seconds yields 0 instead of a division by zero, even with shares counted.
  const PoolSideRate none = pool_side_rate(5, 5.0, 0.0, 1.0);
  EXPECT_EQ(none.rate, 0.0);
  EXPECT_EQ(none.upper, 0.0);
}

}  // namespace
}  // namespace miner::test
