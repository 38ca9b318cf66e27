// Difficulty bits to targets: a hash meets N bits exactly when its first N bits are zero.
#include "difficulty.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/pow.h"

namespace miner::test {
namespace {

using namespace devpool;

TEST(Difficulty, TargetsAreTheNextPowerOfTwoAboveTheQualifyingHashes) {
  struct Case {
    unsigned bits;
    const char* target;
  };
  // The target for N bits is 2^(256-N), written big-endian: 12 bits give 2^244, or 001 followed by
  // 61 zeros. Zero bits would need 2^256, which does not fit in 32 bytes, so that case is all
  // ones.
  const Case cases[] = {
      {0, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {1, "8000000000000000000000000000000000000000000000000000000000000000"},
      {4, "1000000000000000000000000000000000000000000000000000000000000000"},
      {8, "0100000000000000000000000000000000000000000000000000000000000000"},
      {12, "0010000000000000000000000000000000000000000000000000000000000000"},
      {255, "0000000000000000000000000000000000000000000000000000000000000002"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_hex(target_for_bits(c.bits)), c.target) << c.bits;
}

TEST(Difficulty, AHashMeetsNBitsExactlyWhenItsFirstNBitsAreZero) {
  // The counts fall on both sides of a byte boundary; 0 must stay out because bits - 1 would wrap.
  for (unsigned bits : {1u, 7u, 8u, 9u, 16u, 200u}) {
    const Hash32 target = target_for_bits(bits);
    Hash32 hash{};
    hash.fill(0xFF);
    // Clears the leading bits from the top of each byte, leaving the largest hash that qualifies:
    // for 9 bits, 00 7f ff and so on.
    for (unsigned b = 0; b < bits; ++b) hash[b / 8] &= static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
    EXPECT_TRUE(meets_target(hash, target)) << bits << " zero bits, then ones";
    // Sets the last required zero bit again, turning 00 7f into 00 ff, above the 9-bit target of
    // 00 80.
    hash[(bits - 1) / 8] |= static_cast<std::uint8_t>(0x80u >> ((bits - 1) % 8));
    EXPECT_FALSE(meets_target(hash, target)) << "only " << bits - 1 << " zero bits";
  }
  EXPECT_DOUBLE_EQ(nonces_per_hit(0), 1.0);
  EXPECT_DOUBLE_EQ(nonces_per_hit(12), 4096.0);
}

}  // namespace
}  // namespace miner::test
