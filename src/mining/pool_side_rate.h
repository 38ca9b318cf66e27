// The hashrate a pool sees: accepted shares times the work each one stands for, over the time
// mined, with a 90 % Poisson interval on the share count.
#pragma once

#include <cstdint>
#include <span>

#include "core/types.h"

namespace miner {

// P(a, x), the regularized lower incomplete gamma function, for a > 0 and x >= 0.
double regularized_gamma_p(double a, double x);

// The p-quantile of the chi-square distribution with `dof` degrees of freedom, for 0 < p < 1.
// 0 degrees of freedom is the distribution that sits at 0, so its every quantile is 0.
double chi_square_quantile(double p, double dof);

// The expected number of hashes behind one share whose hash is below `target` (big-endian),
// 2^256 / target; 0 for a zero target, which no hash meets.
double work_per_share(const Hash32& target);

struct PoolSideRate {
  double rate = 0;   // hashes per second
  double lower = 0;  // 90 % interval: chi2inv(0.05, 2n)/2 ...
  double upper = 0;  // ... to chi2inv(0.95, 2n+2)/2, each times the mean work per share over the time
};

// `shares` accepted shares worth `work` hashes in all (the sum of work_per_share of each), over
// `seconds` of mining. No time gives all zeros. No share gives 0 with an upper bound from the
// mean work of `work_if_none` (the current share target's), since the interval needs one.
PoolSideRate pool_side_rate(std::uint64_t shares, double work, double seconds, double work_if_none);

// What one card's pool-side hashrate comes from.
struct PoolSideCounts {
  std::uint64_t shares = 0;  // accepted shares and blocks
  double work = 0;           // their work: the sum of work_per_share of each
  double seconds = 0;        // mined
  double work_if_none = 0;   // work_per_share of the current share target
};

// The pool-side hashrate of cards that mine side by side: pool_side_rate of the summed shares and
// work, over the time that makes its estimate the sum of the cards' own (each card's time weighted
// by its work), so the interval is the summed count's, as a share of that estimate. With no share
// on any card: 0 with an upper bound from the cards' mean work per share over their mean time. A
// card that has not mined yet (no time) adds nothing.
PoolSideRate summed_pool_side_rate(std::span<const PoolSideCounts> cards);

}  // namespace miner
