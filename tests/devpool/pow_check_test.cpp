// The pool's proof-of-work check against the reference chain: the known answers, and random
// inputs and nonces at chain lengths around the re-hash boundary.
#include "pow_check.h"

#include <gtest/gtest.h>

#include <random>

#include "core/hex.h"
#include "core/pow_known_answers.h"

namespace miner::test {
namespace {

TEST(DevpoolPowCheck, GivesTheKnownAnswers) {
  for (const PowKnownAnswer& answer : kPowKnownAnswers) {
    EXPECT_EQ(encode_hex(devpool::check_pow_hash(answer.input, answer.nonce, answer.iters)), answer.hash_hex)
        << answer.input_name << " nonce " << answer.nonce << " iters " << answer.iters;
  }
}

TEST(DevpoolPowCheck, MatchesTheReferenceChainOnRandomInputs) {
  std::mt19937_64 rng(20261220);
  for (const std::uint32_t iters : {0u, 1u, 2u, 3u, 1000u}) {
    for (int trial = 0; trial < 8; ++trial) {
      Hash32 input;
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      const std::uint64_t nonce = trial == 0 ? ~std::uint64_t{0} : rng();
      EXPECT_EQ(devpool::check_pow_hash(input, nonce, iters), pow_hash(input, nonce, iters))
          << "iters " << iters << " nonce " << nonce;
    }
  }
}

}  // namespace
}  // namespace miner::test
