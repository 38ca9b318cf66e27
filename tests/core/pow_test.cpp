/*
 * Checks the proof-of-work hash, the mining input and the target comparison. Known answers pin the
 * hash, and the layout tests rebuild the hashed bytes by hand and pass them to blake3_of, which
 * tells a wrong field or byte order from a wrong digest.
 */
#include "core/pow.h"

#include <gtest/gtest.h>

#include "core/blake3_digest.h"
#include "core/hex.h"
#include "core/pow_known_answers.h"

namespace miner::test {
namespace {

// No two bytes are equal, so a misplaced byte changes the seed.
Hash32 counting() {
  Hash32 m;
  for (int i = 0; i < 32; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(PowTest, KnownAnswers) {
  for (const PowKnownAnswer& a : kPowKnownAnswers)
    EXPECT_EQ(encode_hex(pow_hash(a.input, a.nonce, a.iters)), a.hash_hex)
        << a.input_name << " " << a.nonce << "/" << a.iters;
}

TEST(PowTest, SeedIsInputThenLittleEndianNonce) {
  const Hash32 input = counting();
  std::vector<std::uint8_t> seed(input.begin(), input.end());
  for (std::uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) seed.push_back(b);
  // Zero iterations still hash the seed once, and one iteration hashes that digest again.
  EXPECT_EQ(pow_hash(counting(), 1, 0), blake3_of(seed));
  EXPECT_EQ(pow_hash(counting(), 1, 1), blake3_of(blake3_of(seed)));
}

TEST(PowTest, MiningInputLayout) {
  Hash32 prev, chain, root, target;
  prev.fill(1);
  chain.fill(2);
  root.fill(3);
  target.fill(4);
  std::vector<std::uint8_t> message;
  for (const Hash32* h : {&prev, &chain, &root}) message.insert(message.end(), h->begin(), h->end());
  // The number below with its lowest byte first. Four hashes of 32 bytes and these 8 give the 136
  // checked next.
  for (std::uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) message.push_back(b);
  message.insert(message.end(), target.begin(), target.end());
  ASSERT_EQ(message.size(), 136u);
  EXPECT_EQ(compute_mining_input(prev, chain, root, 0x0102030405060708ULL, target), blake3_of(message));
}

TEST(PowTest, MeetsTarget) {
  Hash32 ff;
  ff.fill(0xff);
  Hash32 low_last = ff;
  low_last[31] = 0xfe;
  // A comparison starting at the last byte would see 00 against ff and call this hash smaller;
  // starting at byte 0 it sees 80 against 7f.
  Hash32 big_first{};
  big_first[0] = 0x80;
  Hash32 target{};
  target[0] = 0x7f;
  target.back() = 0xff;
  struct Case {
    Hash32 hash, target;
    bool meets;
  };
  const Case cases[] = {
      {ff, ff, false},              // equal never meets
      {low_last, ff, true},         // differs only in byte 31, hash smaller
      {ff, low_last, false},        // ... hash larger
      {big_first, target, false},   // byte 0 larger decides, whatever follows
      {Hash32{}, Hash32{}, false},  // zero target is met by nothing
      {Hash32{}, ff, true},         // 0xff.. target is met by everything else
  };
  for (const Case& c : cases) EXPECT_EQ(meets_target(c.hash, c.target), c.meets) << encode_hex(c.hash);
}

}  // namespace
}  // namespace miner::test
