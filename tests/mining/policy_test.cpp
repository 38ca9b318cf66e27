// The controller's pure rules: fee decision, stripe base, hashrate arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mining/fee.h"
#include "mining/hashrate.h"
#include "mining/stripe.h"

namespace miner::test {
namespace {

// The fee is a share of the total, not an addition to it: book_of(100.0, 3.9) books 96.1 for the
// user and 3.9 as fee, so the sum stays 100.
FeeBook book_of(double total, double fee) {
  FeeBook b;
  b.book(total - fee, false);
  if (fee > 0) b.book(fee, true);
  return b;
}

TEST(FeeBookTest, Decision) {
  struct Case {
    double total, fee;
    bool routing_on, fee_job;
  };
  // Past a warm-up of 3 seconds, the fee is due while its time is below 4% of the total. At 3.01
  // with no fee booked, 0 is below 0.1204, so the next job is a fee job.
  const Case cases[] = {
      {0.0, 0.0, true, false},  // nothing booked yet
      {2.0, 0.0, true, false},  // still warming up
      {3.0, 0.0, true, false},  // exactly the warm-up is not past it
      {3.01, 0.0, true, true},    {100.0, 3.9, true, true}, {100.0, 4.0, true, false},  // 4.0 is not below 4% of 100
      {100.0, 0.0, false, false},  // solo, or no parsable fee address
  };
  for (const Case& c : cases)
    EXPECT_EQ(book_of(c.total, c.fee).next_job_is_fee(c.routing_on), c.fee_job) << c.total << " " << c.fee;
}

TEST(FeeBookTest, Lines) {
  EXPECT_EQ(book_of(100.0, 3.9).fee_job_line(), "dev-fee: this job \u2192 dev address (3.9% of 100s so far)");
  // Half a second prints as 0s, so the whole-second figure does not round halves up.
  EXPECT_EQ(book_of(0.5, 0.0).fee_job_line(), "dev-fee: this job \u2192 dev address (0.0% of 0s so far)");
  const std::string addr(64, 'b');
  EXPECT_EQ(fee_setup_line(&addr), "dev-fee: 4% -> " + addr);
  EXPECT_EQ(fee_setup_line(nullptr), "dev-fee: 4% -> <DEV PARSE FAILED \u2014 100% to user>");
}

TEST(StripeBaseTest, TopBitsFromWorkerName) {
  struct Case {
    std::string worker;
    std::uint64_t top24;
  };
  for (const Case& c : {Case{"gpu-worker", 0x088d65}, Case{"gpu-worker-g0", 0x21540c}, Case{"gpu-worker-g1", 0x21540d},
                        Case{"", 0xcbf29c}}) {
    // The shift by 40 leaves the top 24 bits. The g0 and g1 names differ by one there, which keeps
    // their bases in separate blocks of 2^40 nonces.
    EXPECT_EQ(compute_stripe_base(c.worker, 1'700'000'000'123'456'789, 4242) >> 40, c.top24) << c.worker;
    // Another time and pid must leave the same top bits, or a worker's block would move on
    // restart.
    EXPECT_EQ(compute_stripe_base(c.worker, 5, 7) >> 40, c.top24) << c.worker;
  }
}

TEST(StripeBaseTest, LowBitsFromTimeAndPid) {
  const std::uint64_t ns = 1'700'000'000'123'456'789ULL;
  // Unsigned arithmetic wraps modulo 2^64, which leaves the low 40 bits kept by the mask exact.
  const std::uint64_t low = (ns * 0x9E3779B97F4A7C15ULL + 4242ULL * 0x6D1CE4E5B9ULL) & 0xFFFFFFFFFFULL;
  EXPECT_EQ(compute_stripe_base("", static_cast<std::int64_t>(ns), 4242) & 0xFFFFFFFFFFULL, low);
  // Same name and same nanosecond: the pid alone has to separate the two bases.
  EXPECT_NE(compute_stripe_base("w", 1, 1), compute_stripe_base("w", 1, 2));
  // Before the epoch the time term is 0.
  EXPECT_EQ(compute_stripe_base("", -5, 1) & 0xFFFFFFFFFFULL, 0x6D1CE4E5B9ULL & 0xFFFFFFFFFFULL);
}

TEST(StripeBaseTest, PartitionLineHasSixteenDigits) {
  EXPECT_EQ(nonce_partition_line("w", 0x00000000000000abULL),
            "nonce partition: worker=w stripe_base=0x00000000000000ab");
  EXPECT_EQ(nonce_partition_line("w", 0xffffffffffffffffULL),
            "nonce partition: worker=w stripe_base=0xffffffffffffffff");
  // The name's line break is printed as escape characters, so the output stays a single log line.
  EXPECT_EQ(nonce_partition_line("w\r\nnonce partition: worker=x", 1),
            "nonce partition: worker=w\\r\\nnonce partition: worker=x stripe_base=0x0000000000000001");
}

TEST(HashrateTest, RoundingAndSaturation) {
  EXPECT_EQ(hashrate_per_second(16384, 10.0), 1638u);  // 1638.4
  EXPECT_EQ(hashrate_per_second(25, 10.0), 3u);        // 2.5 rounds away from zero
  EXPECT_EQ(hashrate_per_second(0, 10.0), 0u);
  EXPECT_EQ(hashrate_per_second(5, 0.0), 5000000u);  // elapsed floors at 1 microsecond
  // Even with elapsed raised to 1 microsecond the quotient is about 1.8e25, beyond 64 bits, so the
  // result is clamped to the maximum.
  EXPECT_EQ(hashrate_per_second(std::numeric_limits<std::uint64_t>::max(), 1e-9),
            std::numeric_limits<std::uint64_t>::max());
  // NaN is not floored as zero and negative times are; it gives a rate of 0.
  EXPECT_EQ(hashrate_per_second(5, std::nan("")), 0u);
  EXPECT_EQ(hashrate_per_second(5, -3.0), 5000000u);  // negative elapsed also floors
}

}  // namespace
}  // namespace miner::test
