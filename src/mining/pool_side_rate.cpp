/*
 * Turns share counts into a hashrate with a confidence interval. The bounds are chi-square
 * quantiles, found by bisecting the regularized incomplete gamma function, which is computed by a
 * series or a continued fraction depending on where x lies. Several cards are reduced to one
 * equivalent count, work and time, then go through the same single-card formula.
 */
#include "mining/pool_side_rate.h"

#include <cmath>
#include <limits>

namespace miner {
namespace {

// Series for x < a + 1: e^-x x^a / Gamma(a+1) * sum x^n / ((a+1)...(a+n)).
double gamma_p_series(double a, double x) {
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n < 100000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-15) break;
  }
  // The sum began at 1/a, which turns Gamma(a) into the Gamma(a+1) of the formula. Working in
  // logarithms keeps large a from overflowing.
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz), for x >= a + 1.
double gamma_q_fraction(double a, double x) {
  constexpr double tiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / tiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i < 100000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-15) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

}  // namespace

double regularized_gamma_p(double a, double x) {
  if (x <= 0) return 0.0;
  if (x < a + 1.0) return gamma_p_series(a, x);
  return 1.0 - gamma_q_fraction(a, x);
}

double chi_square_quantile(double p, double dof) {
  if (dof <= 0 || p <= 0) return 0.0;
  if (p >= 1) return std::numeric_limits<double>::infinity();
  // Chi-square with k degrees of freedom is twice a gamma variable of shape k/2: bisect P(k/2, x/2) = p.
  const double a = dof / 2.0;
  double lo = 0.0;
  // A first guess well above the mean a, doubled until it brackets p; for 2 degrees of freedom it
  // is 51.
  double hi = a + 10.0 * std::sqrt(a) + 40.0;
  while (regularized_gamma_p(a, hi) < p) hi *= 2.0;
  for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (regularized_gamma_p(a, mid) < p)
      lo = mid;
    else
      hi = mid;
  }
  return lo + hi;  // twice the midpoint
}

double work_per_share(const Hash32& target) {
  double value = 0.0;
  // Most significant byte first; a target of 2^224 gives 2^32 hashes per share.
  for (std::uint8_t byte : target) value = value * 256.0 + byte;
  if (value == 0.0) return 0.0;
  return std::ldexp(1.0, 256) / value;
}

PoolSideRate pool_side_rate(std::uint64_t shares, double work, double seconds, double work_if_none) {
  // Written as a negation so that NaN is turned away too.
  if (!(seconds > 0)) return {};
  const double n = static_cast<double>(shares);
  const double mean_work = shares > 0 ? work / n : work_if_none;
  // With no shares the lower bound is 0 and the upper quantile is about 2.996 shares: at 1000
  // hashes each over 10 s, about 299.6 hashes per second.
  return {work / seconds, chi_square_quantile(0.05, 2.0 * n) / 2.0 * mean_work / seconds,
          chi_square_quantile(0.95, 2.0 * n + 2.0) / 2.0 * mean_work / seconds};
}

PoolSideRate summed_pool_side_rate(std::span<const PoolSideCounts> cards) {
  std::uint64_t shares = 0;
  double work = 0, estimate = 0, seconds = 0, work_if_none = 0;
  std::size_t mined = 0;
  for (const PoolSideCounts& card : cards) {
    if (!(card.seconds > 0)) continue;
    ++mined;
    shares += card.shares;
    work += card.work;
    estimate += card.work / card.seconds;
    seconds += card.seconds;
    work_if_none += card.work_if_none;
  }
  if (mined == 0) return {};
  if (shares == 0 || !(estimate > 0))
    return pool_side_rate(0, 0, seconds / static_cast<double>(mined), work_if_none / static_cast<double>(mined));
  // Work 100 in 10 s and 300 in 20 s are 10 and 15 per second; 400 / 25 gives 16 s, over which the
  // summed work yields 25 again.
  return pool_side_rate(shares, work, work / estimate, 0);
}

}  // namespace miner
